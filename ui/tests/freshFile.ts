// Every test file starts from the page state a fresh window has, although the files of one worker share one jsdom
// (setting up jsdom anew for each file took most of the run's time): what an earlier file rendered is unmounted, its
// storage, address, bridge, stubbed globals and fake timers are gone.
import { cleanup } from "@testing-library/react";
import { beforeAll, vi } from "vitest";

beforeAll(() => {
  cleanup();
  document.body.replaceChildren();
  localStorage.clear();
  sessionStorage.clear();
  window.history.replaceState(null, "", "/");
  delete window.__KELVARO__;
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.unstubAllEnvs();
  vi.restoreAllMocks();
});
