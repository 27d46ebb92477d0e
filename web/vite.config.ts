import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

import { emojiCatalogue } from "./emoji-catalogue.ts";
import { officeAssets } from "./office-assets.ts";

const page = (file: string) => fileURLToPath(new URL(file, import.meta.url));

export default defineConfig({
  // The pages are served from the root of our own origin.
  base: "/",
  clearScreen: false,
  plugins: [react(), officeAssets(), emojiCatalogue()],
  resolve: {
    alias: [
      // Its browser build decodes character references through a DOM
      // element; the Markdown parser only runs in workers, which have no DOM.
      { find: /^decode-named-character-reference$/, replacement: page("node_modules/decode-named-character-reference/index.js") },
    ],
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
  server: {
    // The development origin that the permission table admits.
    port: 1420,
    strictPort: true,
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    rolldownOptions: {
      input: {
        index: page("index.html"),
        loginstart: page("loginstart.html"),
        home: page("home.html"),
        office: page("office.html"),
      },
    },
  },
});
