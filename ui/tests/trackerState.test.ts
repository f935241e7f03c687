import { describe, expect, it } from "vitest";
import {
  accessAfterRevoke,
  afterTick,
  INITIAL,
  reduceTracker,
  type TrackerViewState,
} from "../screens/tracker/trackerState";
import type { TimerPayload } from "../screens/tracker/types";

const state = (patch: Partial<TrackerViewState> = {}): TrackerViewState => ({ ...INITIAL, ...patch });
const tick = (patch: Partial<TimerPayload> = {}): TimerPayload => ({
  total_secs: 100,
  is_running: true,
  project_id: "p",
  on_break: false,
  break_secs: 0,
  ...patch,
});

describe("tracker state: ticks", () => {
  it.each<[string, Partial<TrackerViewState>, Partial<TimerPayload>, boolean, Partial<TrackerViewState>]>([
    [
      "a running tick ahead of the clock leaves it to count on",
      { displayed: 99, running: true },
      {},
      true,
      { displayed: 99 },
    ],
    ["a lower total takes the backend's value", { displayed: 120, running: true }, {}, true, { displayed: 100 }],
    [
      "a stop shows the total at once",
      { displayed: 101, running: true },
      { is_running: false },
      true,
      { displayed: 100, running: false },
    ],
    [
      "a hidden window keeps clock and countdown",
      { displayed: 7, breakLeft: 9 },
      { is_running: false, on_break: true, break_secs: 300 },
      false,
      { displayed: 7, breakLeft: 9, onBreak: true, breakSeen: 300 },
    ],
    [
      "a break keeps the longest length seen",
      { onBreak: true, breakSeen: 300, breakLeft: 200 },
      { is_running: false, on_break: true, break_secs: 150 },
      true,
      { displayed: 100, breakLeft: 150, breakSeen: 300 },
    ],
    [
      "a break's end forgets its length",
      { onBreak: true, breakSeen: 300 },
      { is_running: false, on_break: false },
      true,
      { displayed: 100, onBreak: false, breakSeen: 0 },
    ],
    ["a tick ends Starting…", { starting: true, running: true, displayed: 100 }, {}, true, { starting: false }],
  ])("%s", (_, before, payload, shown, want) => {
    const next = afterTick(state(before), tick(payload), shown);
    expect(next).toEqual(state({ ...before, running: true, onBreak: false, ...inferred(payload), ...want }));
  });

  it("a tick that changes nothing keeps the very same state", () => {
    const steady = state({ displayed: 100, running: true });
    expect(afterTick(steady, tick(), true)).toBe(steady);
    expect(afterTick(steady, tick({ total_secs: 160 }), false)).toBe(steady);
  });
});

// What a tick sets whatever the case: the session's running and break marks.
function inferred(p: Partial<TimerPayload>): Partial<TrackerViewState> {
  return { running: p.is_running ?? true, onBreak: p.on_break ?? false };
}

describe("tracker state: transitions", () => {
  it.each<[string, Partial<TrackerViewState>, Parameters<typeof reduceTracker>[1], Partial<TrackerViewState>]>([
    ["a frame moves the clock", { displayed: 5 }, { type: "frame", secs: 6 }, { displayed: 6 }],
    [
      "the shown window takes the figures held",
      { displayed: 5, activity: null },
      { type: "shown", displayed: 9, activity: 40 },
      { displayed: 9, activity: 40 },
    ],
    ["the shown window without figures held changes nothing", { displayed: 5 }, { type: "shown" }, {}],
    ["a failed sync counts at least one failure", {}, { type: "sync-failed", failures: 0 }, { syncFailures: 1 }],
    ["a failed sync takes the backend's count", {}, { type: "sync-failed", failures: 4 }, { syncFailures: 4 }],
    ["the menu opens", {}, { type: "toggle-menu" }, { menuOpen: true }],
    ["the menu closes", { menuOpen: true }, { type: "toggle-menu" }, { menuOpen: false }],
    [
      "sign-out closes the menu and asks afresh",
      { menuOpen: true, signOutSummary: { unsynced: 2 } as never },
      { type: "ask-sign-out" },
      { menuOpen: false, confirmSignOut: true, signOutSummary: null },
    ],
    [
      "Escape closes the menu and the sign-out question",
      { menuOpen: true, confirmSignOut: true },
      { type: "escape" },
      { menuOpen: false, confirmSignOut: false },
    ],
    [
      "a patch sets what it names",
      { online: "unknown" },
      { type: "set", patch: { online: "online", lastSync: "t" } },
      { online: "online", lastSync: "t" },
    ],
  ])("%s", (_, before, action, want) => {
    expect(reduceTracker(state(before), action)).toEqual(state({ ...before, ...want }));
  });

  it.each<[string, Parameters<typeof reduceTracker>[1]]>([
    ["a patch of the values already there", { type: "set", patch: { displayed: 5, compact: false } }],
    ["a frame on the second shown", { type: "frame", secs: 5 }],
    ["Escape with nothing open", { type: "escape" }],
  ])("%s keeps the very same state, so nothing renders", (_, action) => {
    const before = state({ displayed: 5 });
    expect(reduceTracker(before, action)).toBe(before);
  });
});

describe("tracker state: a load's answers", () => {
  const A = { remote_id: "a", name: "A", org_name: "", org_id: "o" };
  const B = { remote_id: "b", name: "B", org_name: "", org_id: "o" };
  const stopped = { is_running: false, project_id: null, on_break: false };
  const running = { is_running: true, project_id: "b", on_break: false };
  const loaded = (answers: { list?: unknown; today?: unknown; timer?: unknown; last?: unknown }, tickSeen = false) =>
    ({ type: "loaded", list: [A, B], today: 60, timer: stopped, last: null, tickSeen, ...answers }) as const;

  it.each<[string, Partial<TrackerViewState>, ReturnType<typeof loaded>, Partial<TrackerViewState>]>([
    ["a stopped session shows the day's total and the first project", {}, loaded({}), { displayed: 60, selected: A }],
    ["the remembered project is selected", {}, loaded({ last: "b" }), { displayed: 60, selected: B }],
    ["a total that is no number shows nothing tracked", {}, loaded({ today: "60" }), { displayed: 0, selected: A }],
    [
      "a running session keeps its clock and selects its project",
      { displayed: 500 },
      loaded({ timer: running }),
      { displayed: 500, selected: B, running: true },
    ],
    [
      "after a tick the session's state is the tick's",
      { running: true, displayed: 500 },
      loaded({ timer: stopped }, true),
      { running: true, displayed: 500, selected: A },
    ],
    [
      "a list that is no list is no projects",
      {},
      loaded({ list: null }),
      { displayed: 60, projects: [], selected: null },
    ],
  ])("%s", (_, before, action, want) => {
    expect(reduceTracker(state(before), action)).toEqual(state({ ...before, projects: [A, B], loaded: true, ...want }));
  });

  it.each([null, undefined, "stopped", 3])("no timer state (%s) fails the load", (timer) => {
    const before = state({ displayed: 7, selected: A });
    expect(reduceTracker(before, loaded({ timer }))).toEqual(
      state({ displayed: 7, selected: A, loadFailed: true, loaded: true }),
    );
  });
});

describe("tracker state: a revocation", () => {
  const A = { remote_id: "a", name: "A", org_name: "", org_id: "o" };
  const B = { remote_id: "b", name: "B", org_name: "", org_id: "o" };
  it.each<[string, Partial<TrackerViewState>, (typeof A)[], string]>([
    ["the running project still listed", { running: true, selected: A }, [A, B], "none"],
    ["the running project gone, others left", { running: true, selected: A }, [B], "project"],
    ["every project gone", { running: true, selected: A }, [], "all"],
    ["no session running", { running: false, selected: A }, [], "none"],
    ["nothing selected", { running: true, selected: null }, [], "none"],
  ])("%s", (_, before, list, want) => {
    expect(accessAfterRevoke(state(before), list)).toBe(want);
  });
});
