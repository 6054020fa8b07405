// The page's entry: mounts the main view into the page shell's root. A page without its root
// stops here, before anything renders.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./main.css";
import { MainApp } from "../shell/MainApp";

const root = document.getElementById("root");
if (root === null) {
  throw new Error("client_root_missing");
}
createRoot(root).render(
  <StrictMode>
    <MainApp />
  </StrictMode>,
);
