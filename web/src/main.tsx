// The page's entry: mounts the interface into the page shell's root.
import { createRoot } from "react-dom/client";
import "./main.css";
import { App } from "./App";

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(<App />);
}
