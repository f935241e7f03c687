import { resolve } from "node:path";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { licensesPlugin } from "./scripts/licenses-plugin.ts";

// The pages are written against React's interface and run on Preact's compatibility layer: the same components in a
// bundle a third of the size, which the web process of every window parses and keeps.
const PREACT = [
  { find: /^react$/, replacement: "preact/compat" },
  { find: /^react\/jsx-runtime$/, replacement: "preact/compat/jsx-runtime" },
  { find: /^react\/jsx-dev-runtime$/, replacement: "preact/compat/jsx-dev-runtime" },
  { find: /^react-dom$/, replacement: "preact/compat" },
  { find: /^react-dom\/client$/, replacement: "preact/compat/client" },
  { find: /^react-dom\/test-utils$/, replacement: "preact/test-utils" },
];

// `vite build` writes the page set that the program embeds. `vite build --mode e2e` also builds the browser-test
// harness page, into a directory of its own, so the embedded page set never carries it.
export default defineConfig(({ mode }) => {
  const input: Record<string, string> = { index: resolve(import.meta.dirname, "index.html") };
  if (mode === "e2e") input.harness = resolve(import.meta.dirname, "e2e/harness.html");
  return {
    plugins: [react(), tailwindcss(), licensesPlugin()],
    resolve: { alias: PREACT },
    build: {
      outDir: mode === "e2e" ? "dist-e2e" : "dist",
      emptyOutDir: true,
      // A page served from the program's own scheme gains nothing from preload helpers.
      modulePreload: false,
      target: "es2022",
      // The licence list asks dpkg about every linked file, which takes seconds; that is expected, not a fault.
      rollupOptions: {
        input,
        checks: { pluginTimings: false },
        // A script with one character beyond Latin-1 (a dash, an ellipsis) is held by the web process as 16-bit text
        // and parsed by the engine's 16-bit lexer besides the 8-bit one the shell's own script uses: written with
        // escapes, the main window's web process keeps about 0.4 MiB less.
        output: { charset: "ascii" },
      },
    },
    server: { port: 1420, strictPort: true, host: "127.0.0.1" },
    test: {
      environment: "jsdom",
      include: ["tests/**/*.test.{ts,tsx}"],
      // The testing library goes through the same aliases as the pages, so the tests render on the runtime that ships.
      alias: [
        {
          find: /^@testing-library\/react$/,
          replacement: resolve(
            import.meta.dirname,
            "node_modules/@testing-library/react/dist/@testing-library/react.esm.js",
          ),
        },
      ],
      server: { deps: { inline: [/@testing-library\/react/] } },
      // The files of a worker share one environment: jsdom set up once per file was most of the run's time on two
      // cores. tests/freshFile.ts gives each file the state of a fresh window.
      isolate: false,
      setupFiles: ["tests/freshFile.ts"],
      // The first test of a file pays for loading the page modules; on a busy machine that alone can take seconds.
      testTimeout: 20_000,
    },
  };
});
