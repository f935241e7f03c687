import { resolve } from "node:path";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { licensesPlugin } from "./scripts/licenses-plugin.ts";

// `vite build` writes the page set that the program embeds. `vite build --mode e2e` also builds the browser-test
// harness page, into a directory of its own, so the embedded page set never carries it.
export default defineConfig(({ mode }) => {
  const input: Record<string, string> = { index: resolve(import.meta.dirname, "index.html") };
  if (mode === "e2e") input.harness = resolve(import.meta.dirname, "e2e/harness.html");
  return {
    plugins: [react(), tailwindcss(), licensesPlugin()],
    build: {
      outDir: mode === "e2e" ? "dist-e2e" : "dist",
      emptyOutDir: true,
      // A page served from the program's own scheme gains nothing from preload helpers.
      modulePreload: false,
      target: "es2022",
      // The licence list asks dpkg about every linked file, which takes seconds; that is expected, not a fault.
      rollupOptions: { input, checks: { pluginTimings: false } },
    },
    server: { port: 1420, strictPort: true, host: "127.0.0.1" },
    test: {
      environment: "jsdom",
      include: ["tests/**/*.test.{ts,tsx}"],
      // The first test of a file pays for loading the page modules; on a busy machine that alone can take seconds.
      testTimeout: 20_000,
    },
  };
});
