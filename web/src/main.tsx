// The page's entry: mounts the developer tools for the developer window's exact hash, else the main
// view, into the page shell's root. A page without its root stops here, before anything renders.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./main.css";
import { MainApp } from "../shell/MainApp";
import { DeveloperToolsPage } from "../shell/dev/DeveloperToolsPage";

const root = document.getElementById("root");
if (root === null) {
  throw new Error("client_root_missing");
}
createRoot(root).render(
  <StrictMode>
    {window.location.hash === "#developer" ? <DeveloperToolsPage /> : <MainApp />}
  </StrictMode>,
);
