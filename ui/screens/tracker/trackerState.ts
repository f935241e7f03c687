// The tracker view's state and its transitions, as a reducer over plain values: what one answer, event, tick or
// press of the member makes of the state before. `useTracker` feeds it; nothing here reaches the backend.
import type { PolicyRefusalCode, ServerRefusalCode } from "../../shared/refusals";
import { displayAfterTick } from "./clock";
import { selectOnLoad, type Project } from "./picker";
import type { SignOutSummary } from "./signOut";
import type { Online } from "./status";
import type { AccessRemoved, TimerPayload, TimerState } from "./types";

export interface TrackerViewState {
  projects: Project[];
  selected: Project | null;
  displayed: number;
  running: boolean;
  onBreak: boolean;
  breakLeft: number;
  breakSeen: number;
  starting: boolean;
  loaded: boolean;
  loadFailed: boolean;
  notesRequired: boolean;
  mark: string | null;
  hasNote: boolean;
  online: Online;
  networkUp: boolean;
  syncFailures: number;
  periodLocked: boolean;
  lastSync: string | null;
  policyRefusal: PolicyRefusalCode | null;
  serverRefusal: ServerRefusalCode | null;
  idleOpen: boolean;
  idleElapsed: number;
  accessRemoved: AccessRemoved;
  compact: boolean;
  activity: number | null;
  menuOpen: boolean;
  launchAtLogin: boolean;
  confirmSignOut: boolean;
  signOutSummary: SignOutSummary | null;
}

export const INITIAL: TrackerViewState = {
  projects: [],
  selected: null,
  displayed: 0,
  running: false,
  onBreak: false,
  breakLeft: 0,
  breakSeen: 0,
  starting: false,
  loaded: false,
  loadFailed: false,
  notesRequired: false,
  mark: null,
  hasNote: false,
  online: "unknown",
  networkUp: typeof navigator === "undefined" || navigator.onLine !== false,
  syncFailures: 0,
  periodLocked: false,
  lastSync: null,
  policyRefusal: null,
  serverRefusal: null,
  idleOpen: false,
  idleElapsed: 0,
  accessRemoved: "none",
  compact: false,
  activity: null,
  menuOpen: false,
  launchAtLogin: false,
  confirmSignOut: false,
  signOutSummary: null,
};

export type TrackerAction =
  // Plain values from one answer or one event.
  | { type: "set"; patch: Partial<TrackerViewState> }
  // The clock between ticks, and the figures held while the window was hidden.
  | { type: "frame"; secs: number }
  | { type: "shown"; displayed?: number; breakLeft?: number; activity?: number }
  // The four answers of a load (whatever they are), and whether a tick has told the session's state before.
  | { type: "loaded"; list: unknown; today: unknown; timer: unknown; last: unknown; tickSeen: boolean }
  | { type: "sync-failed"; failures: number }
  | { type: "toggle-menu" }
  | { type: "ask-sign-out" }
  | { type: "escape" };

// Unchanged values keep the same state, so a frame or an event that changes nothing renders nothing.
export function patched(state: TrackerViewState, patch: Partial<TrackerViewState>): TrackerViewState {
  for (const key of Object.keys(patch) as (keyof TrackerViewState)[])
    if (!Object.is(state[key], patch[key])) return { ...state, ...patch };
  return state;
}

/**
 * The state after a timer tick. A hidden window leaves the clock and the countdown as they are. A tick that changes
 * nothing (every tick of a hidden window in a steady session) returns the same state and creates no object, so the
 * hidden page allocates nothing per tick.
 */
export function afterTick(state: TrackerViewState, p: TimerPayload, shown: boolean): TrackerViewState {
  const displayed = shown ? displayAfterTick(p.total_secs, p.is_running, state.displayed) : state.displayed;
  const breakLeft = shown ? p.break_secs : state.breakLeft;
  const breakSeen = p.on_break ? Math.max(state.breakSeen, p.break_secs) : 0;
  if (
    displayed === state.displayed &&
    breakLeft === state.breakLeft &&
    p.is_running === state.running &&
    p.on_break === state.onBreak &&
    breakSeen === state.breakSeen &&
    !state.starting
  )
    return state;
  return { ...state, displayed, breakLeft, running: p.is_running, onBreak: p.on_break, breakSeen, starting: false };
}

/**
 * The state after a load's answers. No timer state fails the load. The day's total shows only while no session runs
 * (a running clock counts on from its ticks), the session's state only until a tick has told it, and the selection
 * follows `selectOnLoad`.
 */
function afterLoad(
  state: TrackerViewState,
  a: { list: unknown; today: unknown; timer: unknown; last: unknown; tickSeen: boolean },
): TrackerViewState {
  if (!a.timer || typeof a.timer !== "object") return patched(state, { loadFailed: true, loaded: true });
  const timer = a.timer as TimerState;
  const projects = Array.isArray(a.list) ? (a.list as Project[]) : [];
  const patch: Partial<TrackerViewState> = { projects };
  if (!timer.is_running && !state.running) patch.displayed = typeof a.today === "number" ? a.today : 0;
  if (!a.tickSeen) {
    patch.running = timer.is_running;
    patch.onBreak = timer.on_break;
  }
  const last = typeof a.last === "string" ? a.last : null;
  patch.selected = selectOnLoad(projects, state.selected, timer.project_id ?? null, last);
  patch.loaded = true;
  return patched(state, patch);
}

/** After a revocation: what the running session lost ("none" while its project is still listed, or none runs). */
export function accessAfterRevoke(state: TrackerViewState, list: readonly Project[]): AccessRemoved {
  const tracked = state.selected;
  if (!state.running || !tracked || list.some((p) => p.remote_id === tracked.remote_id)) return "none";
  return list.length === 0 ? "all" : "project";
}

export function reduceTracker(state: TrackerViewState, action: TrackerAction): TrackerViewState {
  switch (action.type) {
    case "set":
      return patched(state, action.patch);
    case "frame":
      return patched(state, { displayed: action.secs });
    case "shown": {
      const { type: _, ...figures } = action;
      return patched(state, figures);
    }
    case "loaded":
      return afterLoad(state, action);
    case "sync-failed":
      return patched(state, { syncFailures: Math.max(1, action.failures) });
    case "toggle-menu":
      return { ...state, menuOpen: !state.menuOpen };
    case "ask-sign-out":
      // What a sign-out would delete is asked again each time.
      return patched(state, { menuOpen: false, confirmSignOut: true, signOutSummary: null });
    case "escape":
      return patched(state, { confirmSignOut: false, menuOpen: false });
  }
}
