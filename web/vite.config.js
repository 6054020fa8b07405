// Build of the embedded interface: plain hashed assets under /assets/, no source maps, nothing inline.
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    assetsDir: "assets",
    sourcemap: false,
    // Every script must come from a file: the pages' policy allows no inline script.
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    rolldownOptions: {
      // The entry chunk and its stylesheet are named "main", as the page refers to them.
      input: { main: "index.html" },
    },
  },
  test: {
    environment: "node",
    include: ["tests/**/*.test.{js,ts}"],
  },
});
