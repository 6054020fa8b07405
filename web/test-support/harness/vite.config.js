// Build of the test-only harness page: the product page with the harness entry in place of the
// interface's, so both have the same head. Built into the git-ignored dist/ beside this file for
// the browser tests; never packed into the program.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { pageDefines } from "../../vite.config.js";

const productPage = readFileSync(
  fileURLToPath(new URL("../../index.html", import.meta.url)),
  "utf8",
);
const productEntry = '<script type="module" src="/src/main.tsx"></script>';
const harnessEntry = '<script type="module" src="/main.ts"></script>';
if (productPage.split(productEntry).length !== 2) {
  throw new Error(`the product page must name its entry exactly once as ${productEntry}`);
}

export default defineConfig({
  root: fileURLToPath(new URL(".", import.meta.url)),
  base: "/",
  define: pageDefines(),
  plugins: [
    react(),
    tailwindcss(),
    {
      name: "harness-page",
      transformIndexHtml: {
        order: "pre",
        handler: () => productPage.replace(productEntry, harnessEntry),
      },
    },
  ],
  build: {
    assetsDir: "assets",
    sourcemap: false,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
  },
});
