// What every browser script of the pages shares: its arguments, the native bridge faked as the shell injects it, a
// page's errors, the checks it prints, and one run from serving the pages to the exit code.
import { resolve } from "node:path";
import { launchChromium, servePages } from "./serve.mjs";

/** A named argument of the command line (`--name value`), or the fallback. */
export function argument(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : fallback;
}

/** The built page set (`--dist`) and the directory for screenshots (`--shots`, none when absent). */
export const dist = resolve(argument("--dist", new URL("../dist-e2e", import.meta.url).pathname));
export const shots = argument("--shots");

/**
 * The native bridge as the shell injects it, for `context.addInitScript(fakeShell, { label, answers })`. Each
 * command answers from `answers` (null when absent; `{ __pending: true }` never answers, `{ __reject: reason }`
 * refuses), and every command and window, notification and opener operation is recorded in `window.__calls`.
 * `window.__emit(event, payload)` plays an event of the backend. Runs in the page, so it uses nothing from here.
 */
export function fakeShell({ label, answers = {} }) {
  window.__calls = [];
  const handlers = [];
  window.__emit = (event, payload) => {
    for (const h of handlers) if (h.event === event) h.handler({ event, payload });
  };
  const record = (cmd) => (args) => {
    window.__calls.push({ cmd, args });
    return Promise.resolve(null);
  };
  window.__KELVARO__ = {
    invoke: (cmd, args) => {
      window.__calls.push({ cmd, args });
      const answer = Object.prototype.hasOwnProperty.call(answers, cmd) ? answers[cmd] : null;
      if (answer && answer.__pending) return new Promise(() => {});
      if (answer && answer.__reject !== undefined) return Promise.reject(answer.__reject);
      return Promise.resolve(answer);
    },
    listen: (event, handler) => {
      const h = { event, handler };
      handlers.push(h);
      return Promise.resolve(() => handlers.splice(handlers.indexOf(h), 1));
    },
    window: {
      label,
      minimize: record("window:minimize"),
      close: record("window:close"),
      startDragging: record("window:start_dragging"),
      toggleMaximize: record("window:toggle_maximize"),
    },
    notification: {
      isPermissionGranted: () => Promise.resolve(false),
      requestPermission: () => Promise.resolve("denied"),
      notify: record("notification:notify"),
    },
    opener: { openUrl: record("opener:open_url") },
  };
}

/** The page's uncaught errors and console errors, as they come. */
export function pageErrors(page) {
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  return errors;
}

const failures = [];

/** Prints one check; a failed one fails the run. */
export function check(ok, what) {
  if (!ok) failures.push(what);
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
}

/**
 * Serves the page set, launches the browser and runs `checks({ base, browser })`; an exception fails the run. The
 * browser and the server are closed whatever happens, and the process ends with 1 when any check failed.
 */
export async function runChecks(checks) {
  const server = await servePages(dist);
  const base = `http://127.0.0.1:${server.address().port}`;
  let browser;
  try {
    browser = await launchChromium();
    await checks({ base, browser });
  } catch (e) {
    failures.push(String(e?.stack ?? e));
    console.error(e);
  } finally {
    await browser?.close();
    await new Promise((ok) => server.close(ok));
  }
  if (failures.length) {
    console.error(`\n${failures.length} check(s) failed`);
    process.exit(1);
  }
}
