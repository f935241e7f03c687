import { act, cleanup, fireEvent, render, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { TrackerView } from "../screens/tracker/TrackerView";
import { useTracker } from "../screens/tracker/useTracker";
import { SIGN_OUT_KEPT, type SignOutSummary } from "../screens/tracker/signOut";
import { HOLD, rejectWith, type Answer } from "./scriptedBridge";
import { ADA, ALPHA, BETA, GAMMA, STOPPED, tick, trackerBridge } from "./trackerFixtures";

afterEach(() => {
  cleanup();
  delete window.__KELVARO__;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const flush = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });

const FAKE: Parameters<typeof vi.useFakeTimers>[0] = {
  toFake: [
    "setTimeout",
    "clearTimeout",
    "setInterval",
    "clearInterval",
    "Date",
    "performance",
    "requestAnimationFrame",
    "cancelAnimationFrame",
  ],
};

async function mount(overrides: Record<string, Answer> = {}, user = ADA) {
  const bridge = trackerBridge(overrides);
  const onLogout = vi.fn();
  const view = render(<TrackerView user={user} onLogout={onLogout} />);
  await flush();
  const emit = (event: string, payload?: unknown) => act(() => bridge.emit(event, payload));
  const select = () => view.getByRole("combobox", { name: "Current project" }) as HTMLSelectElement;
  const clock = () => view.getByRole("timer").textContent;
  return { bridge, view, onLogout, emit, select, clock };
}

describe("view load", () => {
  it("asks the four commands together and shows the loaded state", async () => {
    const { bridge, select, clock } = await mount();
    expect(bridge.names().slice(0, 4)).toEqual([
      "cmd_get_projects",
      "cmd_get_today_secs",
      "cmd_get_timer_state",
      "cmd_get_preference",
    ]);
    expect(bridge.callsOf("cmd_get_preference")).toEqual([{ key: "last_project_id" }]);
    expect([...select().options].map((o) => o.textContent)).toEqual(["Acme — Alpha", "Acme — Beta", "Gamma"]);
    expect(select().value).toBe("p-a");
    expect(clock()).toBe("00:01:40");
  });

  it("all or nothing: one failing command keeps the old list and shows Retry, which shows the spinner until it ends", async () => {
    let fail = false;
    let hold = false;
    const { bridge, view, emit, select } = await mount({
      cmd_get_today_secs: () => (hold ? HOLD : fail ? rejectWith("database is locked") : 100),
      cmd_get_preference: "p-b",
    });
    expect(select().value).toBe("p-b");
    fail = true;
    emit("projects-updated");
    await flush();
    expect(view.getByText("Couldn't load projects — check your connection")).toBeTruthy();
    expect(view.queryByRole("combobox")).toBeNull();
    hold = true;
    fireEvent.click(view.getByRole("button", { name: "Retry" }));
    expect(view.queryByRole("timer")).toBeNull();
    await flush();
    expect(bridge.callsOf("cmd_refresh_projects")).toHaveLength(1);
    fail = false;
    await act(async () => bridge.take("cmd_get_today_secs").resolve(100));
    await flush();
    expect(view.queryByText(/Couldn't load projects/)).toBeNull();
    expect(select().value).toBe("p-b");
    expect(bridge.callsOf("cmd_set_preference")).toEqual([]);
  });

  it("an answer of a superseded load changes nothing", async () => {
    let round = 0;
    const { bridge, emit, select } = await mount({
      cmd_get_projects: () => (++round > 1 ? HOLD : [ALPHA, BETA, GAMMA]),
    });
    emit("projects-updated");
    emit("projects-updated");
    const [first, second] = [bridge.take("cmd_get_projects"), bridge.take("cmd_get_projects")];
    await act(async () => second.resolve([GAMMA]));
    await act(async () => first.resolve([ALPHA, BETA]));
    await flush();
    expect([...select().options].map((o) => o.value)).toEqual(["p-c"]);
  });

  it("a load that says stopped does not override what ticks said", async () => {
    vi.useFakeTimers(FAKE);
    const { emit, bridge, clock, view } = await mount();
    emit("timer-tick", tick({ total_secs: 500, is_running: true, project_id: "p-a" }));
    emit("projects-updated");
    await flush();
    await act(async () => vi.advanceTimersByTime(20));
    expect(bridge.callsOf("cmd_get_projects")).toHaveLength(2);
    expect(clock()).toBe("00:08:20");
    expect(view.getByRole("button", { name: "Stop timer" })).toBeTruthy();
  });

  it("refreshes on focus at most once a minute, the first focus always", async () => {
    vi.useFakeTimers(FAKE);
    const { bridge } = await mount();
    const refreshes = () => bridge.callsOf("cmd_refresh_projects").length;
    act(() => void window.dispatchEvent(new Event("focus")));
    await flush();
    expect(refreshes()).toBe(1);
    expect(bridge.callsOf("cmd_refresh_settings")).toHaveLength(1);
    // A successful refresh loads again, and the settings refresh reads the notes switch again.
    expect(bridge.callsOf("cmd_get_projects").length).toBe(3);
    expect(bridge.callsOf("cmd_get_require_notes").length).toBe(2);
    act(() => vi.advanceTimersByTime(59_000));
    act(() => void window.dispatchEvent(new Event("focus")));
    expect(refreshes()).toBe(1);
    act(() => vi.advanceTimersByTime(1_000));
    act(() => void window.dispatchEvent(new Event("focus")));
    expect(refreshes()).toBe(2);
  });
});

describe("project picker", () => {
  it("remembers only a member's choice, and applies settings only when the organisation changes", async () => {
    const { bridge, select } = await mount();
    expect(bridge.callsOf("cmd_apply_project_settings")).toEqual([{ orgId: null }, { orgId: "org-1" }]);
    fireEvent.change(select(), { target: { value: "p-b" } });
    expect(bridge.callsOf("cmd_set_preference")).toEqual([{ key: "last_project_id", value: "p-b" }]);
    expect(bridge.callsOf("cmd_apply_project_settings")).toHaveLength(2);
    fireEvent.change(select(), { target: { value: "p-c" } });
    expect(bridge.callsOf("cmd_apply_project_settings").at(-1)).toEqual({ orgId: "org-2" });
  });

  it("follows a tick onto another listed project and remembers it; the load of a running session does not", async () => {
    const { bridge, emit, select } = await mount({
      cmd_get_timer_state: { is_running: true, project_id: "p-b", on_break: false },
      cmd_get_preference: "p-a",
    });
    expect(select().value).toBe("p-b");
    expect(select().disabled).toBe(true);
    emit("timer-tick", tick({ project_id: "p-b" }));
    emit("timer-tick", tick({ project_id: "p-gone" }));
    expect(bridge.callsOf("cmd_set_preference")).toEqual([]);
    emit("timer-tick", tick({ project_id: "p-c" }));
    expect(select().value).toBe("p-c");
    expect(bridge.callsOf("cmd_set_preference")).toEqual([{ key: "last_project_id", value: "p-c" }]);
  });

  it("shows the empty list with Retry", async () => {
    const { view } = await mount({ cmd_get_projects: [] });
    expect(view.getByText("No projects assigned.")).toBeTruthy();
    expect(view.getByText("Contact your manager to get access.")).toBeTruthy();
    expect((view.getByRole("button", { name: "Start timer" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("an empty list at opening asks the server; its refusal is a failed load, and Retry asks the server again", async () => {
    let listed: unknown[] = [];
    let refusal: string | null = "no orgs returned from server";
    const { bridge, view, select } = await mount({
      cmd_get_projects: () => listed,
      cmd_refresh_projects: () => (refusal ? rejectWith(refusal) : "1 orgs, 3 projects"),
    });
    expect(bridge.callsOf("cmd_refresh_projects")).toHaveLength(1);
    expect(view.getByText("Couldn't load projects — check your connection")).toBeTruthy();
    expect(view.queryByText("No projects assigned.")).toBeNull();
    fireEvent.click(view.getByRole("button", { name: "Retry" }));
    await flush();
    expect(bridge.callsOf("cmd_refresh_projects")).toHaveLength(2);
    expect(view.getByText("Couldn't load projects — check your connection")).toBeTruthy();
    refusal = null;
    listed = [ALPHA, BETA, GAMMA];
    fireEvent.click(view.getByRole("button", { name: "Retry" }));
    await flush();
    expect(bridge.callsOf("cmd_refresh_projects")).toHaveLength(3);
    expect([...select().options].map((o) => o.textContent)).toEqual(["Acme — Alpha", "Acme — Beta", "Gamma"]);
  });

  it.each([
    ["stopped", false, [GAMMA], 0, null],
    [
      "tracking a project the new list lacks",
      true,
      [GAMMA],
      1,
      "You no longer have access to the project you were tracking",
    ],
    ["tracking with no projects left", true, [], 1, "You no longer have access to any projects"],
    ["tracking a project still listed", true, [ALPHA], 0, null],
  ])("access revoked while %s", async (_, running, list, stops, body) => {
    let after = false;
    const { bridge, emit, view } = await mount({ cmd_get_projects: () => (after ? list : [ALPHA, BETA, GAMMA]) });
    if (running) emit("timer-tick", tick({ project_id: "p-a" }));
    after = true;
    emit("project-access-revoked");
    await flush();
    expect(bridge.names().filter((n) => n === "cmd_refresh_projects")).toHaveLength(1);
    expect(bridge.callsOf("stop_worker_timer")).toHaveLength(stops);
    if (body) expect(view.getByRole("dialog", { name: "Project access removed" }).textContent).toContain(body);
    else expect(view.queryByRole("dialog")).toBeNull();
    if (list.length === 0) {
      emit("timer-tick", tick({ is_running: false }));
      fireEvent.click(view.getByRole("button", { name: "Got it" }));
      expect(view.getByText("No projects assigned.")).toBeTruthy();
    }
  });
});

describe("clock and controls", () => {
  it("runs at most one second ahead of the last tick and is pulled back by a lower total", async () => {
    vi.useFakeTimers(FAKE);
    const { emit, clock } = await mount();
    emit("timer-tick", tick({ total_secs: 100 }));
    expect(clock()).toBe("00:01:40");
    // Frames come every 16 ms, so the second shows within a frame of the full second.
    await act(async () => vi.advanceTimersByTime(990));
    expect(clock()).toBe("00:01:40");
    await act(async () => vi.advanceTimersByTime(30));
    expect(clock()).toBe("00:01:41");
    await act(async () => vi.advanceTimersByTime(4_000));
    expect(clock()).toBe("00:01:41");
    emit("timer-tick", tick({ total_secs: 50 }));
    expect(clock()).toBe("00:00:50");
    // Stopped: the display takes the backend's total and stands still.
    emit("timer-tick", tick({ total_secs: 201, is_running: false }));
    await act(async () => vi.advanceTimersByTime(3_000));
    expect(clock()).toBe("00:03:21");
  });

  it("updates the tray on the first tick, every 10 s while the state holds, and at once when it changes", async () => {
    vi.useFakeTimers(FAKE);
    const { bridge, emit } = await mount();
    for (let s = 0; s < 25; s++) {
      emit("timer-tick", tick({ total_secs: 3600 + s }));
      await act(async () => vi.advanceTimersByTime(1_000));
    }
    emit("timer-tick", tick({ total_secs: 3625, is_running: false }));
    expect(bridge.callsOf("cmd_update_tray_status")).toEqual([
      { isRunning: true, timeStr: "01:00:00" },
      { isRunning: true, timeStr: "01:00:10" },
      { isRunning: true, timeStr: "01:00:20" },
      { isRunning: false, timeStr: "01:00:25" },
    ]);
  });

  it("while the window is hidden the clock and activity wait, the tray still follows, and the latest show on return", async () => {
    vi.useFakeTimers(FAKE);
    let visibility: DocumentVisibilityState = "hidden";
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
    // The compact layout shows the activity figure.
    const { bridge, view, emit, clock } = await mount({ cmd_get_client_prefs: { compact_mode: true } });
    emit("timer-tick", tick({ total_secs: 3600, project_id: "p-b" }));
    emit("activity-tick", { percent: 40 });
    for (let s = 1; s <= 12; s++) {
      emit("timer-tick", tick({ total_secs: 3600 + s, project_id: "p-b" }));
      await act(async () => vi.advanceTimersByTime(1_000));
    }
    emit("activity-tick", { percent: 55 });
    // Hidden: the clock kept the loaded total, but the tick's project and the tray did not wait.
    expect(clock()).toBe("00:01:40");
    expect(view.queryByTitle("Activity")).toBeNull();
    expect(bridge.callsOf("cmd_set_preference")).toEqual([{ key: "last_project_id", value: "p-b" }]);
    expect(bridge.callsOf("cmd_update_tray_status")).toEqual([
      { isRunning: true, timeStr: "01:00:00" },
      { isRunning: true, timeStr: "01:00:11" },
    ]);
    visibility = "visible";
    await act(async () => void document.dispatchEvent(new Event("visibilitychange")));
    // The last tick (01:00:12) came a second ago: the running clock shows where its frames would have taken it.
    expect(clock()).toBe("01:00:13");
    expect(view.getByTitle("Activity").textContent).toBe("55%");
    // Shown again: ticks reach the clock within a frame.
    emit("timer-tick", tick({ total_secs: 3620, project_id: "p-b" }));
    await act(async () => vi.advanceTimersByTime(20));
    expect(clock()).toBe("01:00:20");
  });

  it("renders only on a change: a hidden window's ticks render nothing and keep no timer, a shown one renders once a second", async () => {
    vi.useFakeTimers(FAKE);
    let visibility: DocumentVisibilityState = "hidden";
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
    const frames = vi.spyOn(window, "requestAnimationFrame");
    const bridge = trackerBridge();
    let renders = 0;
    const { result } = renderHook(() => {
      renders++;
      return useTracker(() => {});
    });
    await flush();
    const emit = (event: string, payload?: unknown) => act(() => bridge.emit(event, payload));
    emit("timer-tick", tick({ total_secs: 3600, project_id: "p-a" }));
    expect(result.current.state.running).toBe(true);
    const settled = renders;
    for (let s = 1; s <= 30; s++) {
      emit("timer-tick", tick({ total_secs: 3600 + s, project_id: "p-a" }));
      emit("activity-tick", { percent: s });
      await act(async () => vi.advanceTimersByTime(1_000));
    }
    expect(renders).toBe(settled);
    expect(frames).not.toHaveBeenCalled();
    expect(vi.getTimerCount()).toBe(0);
    // Shown: the held figures in one render, then the clock counts on its own again and changes once a second.
    visibility = "visible";
    await act(async () => void document.dispatchEvent(new Event("visibilitychange")));
    expect(result.current.state.activity).toBe(30);
    const shown = renders;
    emit("timer-tick", tick({ total_secs: 3640, project_id: "p-a" }));
    await act(async () => vi.advanceTimersByTime(900));
    // One timer waits for the clock's next second.
    expect(vi.getTimerCount()).toBe(1);
    expect(renders - shown).toBeLessThanOrEqual(1);
    await act(async () => vi.advanceTimersByTime(200));
    expect(result.current.state.displayed).toBe(3641);
  });

  it("starts with the selected project, spins until a tick, and asks the timer state 5 s after a silent start", async () => {
    vi.useFakeTimers(FAKE);
    let asked = 0;
    const { bridge, view } = await mount({
      cmd_get_timer_state: () => (++asked > 1 ? { is_running: true, project_id: "p-a", on_break: false } : STOPPED),
    });
    fireEvent.click(view.getByRole("button", { name: "Start timer" }));
    expect(bridge.callsOf("start_worker_timer")).toEqual([{ projectId: "p-a" }]);
    expect(view.getByText("Starting…")).toBeTruthy();
    fireEvent.keyDown(window, { key: " " });
    expect(bridge.callsOf("start_worker_timer")).toHaveLength(1);
    await flush();
    await act(async () => vi.advanceTimersByTime(4_999));
    expect(bridge.callsOf("cmd_get_timer_state")).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(1));
    await flush();
    expect(bridge.callsOf("cmd_get_timer_state")).toHaveLength(2);
    expect(view.getByRole("button", { name: "Stop timer" })).toBeTruthy();
  });

  it("a tick before the 5 s check ends the spinner and cancels the check", async () => {
    vi.useFakeTimers(FAKE);
    const { bridge, view, emit } = await mount();
    fireEvent.click(view.getByRole("button", { name: "Start timer" }));
    await flush();
    emit("timer-tick", tick({ project_id: "p-a" }));
    await act(async () => vi.advanceTimersByTime(6_000));
    expect(bridge.callsOf("cmd_get_timer_state")).toHaveLength(1);
  });

  it.each([
    ["a policy reason shows its dialog", { message: "refused", reason: "DAILY_LIMIT_REACHED" }, "Daily limit reached"],
    ["a plain message shows nothing", { message: "Timer command timed out — backend may be busy" }, null],
    ["an unknown reason shows nothing", { message: "x", reason: "toString" }, null],
  ])("a refused start: %s", async (_, rejection, title) => {
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    const { view } = await mount({ start_worker_timer: rejectWith(rejection) });
    fireEvent.click(view.getByRole("button", { name: "Start timer" }));
    await flush();
    if (title) expect(view.getByRole("dialog", { name: title })).toBeTruthy();
    else {
      expect(view.queryByRole("dialog")).toBeNull();
      expect(consoleError).toHaveBeenCalledWith("start_worker_timer failed", rejection);
    }
    expect((view.getByRole("button", { name: "Start timer" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("shows the break ring full at first and emptying, refilled by a longer break length", async () => {
    const { emit, view } = await mount();
    const arc = () => Number(view.container.querySelector("[data-break-arc]")!.getAttribute("stroke-dashoffset"));
    const full = 0;
    const length = 2 * Math.PI * 88;
    emit("timer-tick", tick({ is_running: false, on_break: true, break_secs: 600, total_secs: 3725 }));
    expect(arc()).toBeCloseTo(full);
    expect(view.getByText("Today 1:02")).toBeTruthy();
    emit("timer-tick", tick({ is_running: false, on_break: true, break_secs: 300, total_secs: 3725 }));
    expect(arc()).toBeCloseTo(length / 2);
    emit("timer-tick", tick({ is_running: false, on_break: true, break_secs: 900, total_secs: 3725 }));
    expect(arc()).toBeCloseTo(full);
    expect(view.getByRole("button", { name: "Stop timer" }).textContent).toBe("Stop");
    expect(view.queryByRole("button", { name: "Take a break" })).toBeNull();
  });

  it("shows the note dot until a note exists since the session began", async () => {
    let notes: unknown[] = [];
    const { bridge, emit, view } = await mount({ cmd_get_require_notes: true, cmd_list_session_notes: () => notes });
    const dot = () => view.container.querySelector("[data-note-dot]");
    emit("timer-tick", tick({ project_id: "p-a" }));
    await flush();
    const since = bridge.callsOf("cmd_list_session_notes")[0].since as string;
    expect(since).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(dot()).not.toBeNull();
    notes = [{ id: 1 }];
    act(() => void window.dispatchEvent(new Event("focus")));
    await flush();
    expect(dot()).toBeNull();
    fireEvent.click(view.getByRole("button", { name: "Add work note" }));
    expect(bridge.callsOf("cmd_open_notes_window")).toEqual([{ projectId: "p-a" }]);
  });
});

describe("keys", () => {
  it("Space and Ctrl+Enter start off controls and stop while running; not on a button; Ctrl+R only after a failed load", async () => {
    let fail = false;
    const { bridge, emit, view } = await mount({ cmd_get_projects: () => (fail ? rejectWith("x") : [ALPHA]) });
    fireEvent.keyDown(view.getByRole("button", { name: "Compact mode" }), { key: " " });
    expect(bridge.callsOf("start_worker_timer")).toHaveLength(0);
    fireEvent.keyDown(document.body, { key: " " });
    expect(bridge.callsOf("start_worker_timer")).toEqual([{ projectId: "p-a" }]);
    await flush();
    emit("timer-tick", tick({ project_id: "p-a" }));
    fireEvent.keyDown(document.body, { key: "Enter", ctrlKey: true });
    expect(bridge.callsOf("stop_worker_timer")).toHaveLength(1);
    const loads = () => bridge.callsOf("cmd_get_projects").length;
    const before = loads();
    fireEvent.keyDown(document.body, { key: "r", ctrlKey: true });
    expect(loads()).toBe(before);
    fail = true;
    emit("projects-updated");
    await flush();
    const refreshes = bridge.callsOf("cmd_refresh_projects").length;
    const reload = new KeyboardEvent("keydown", { key: "R", metaKey: true, cancelable: true });
    act(() => void window.dispatchEvent(reload));
    expect(reload.defaultPrevented).toBe(true);
    await flush();
    expect(bridge.callsOf("cmd_refresh_projects")).toHaveLength(refreshes + 1);
    expect(loads()).toBe(before + 2);
  });
});

describe("status line and refusals", () => {
  const status = (view: ReturnType<typeof render>) => view.container.querySelector("[data-status]")!.textContent;

  it("follows connectivity and sync events in their precedence", async () => {
    const { emit, view } = await mount();
    expect(status(view)).toBe("Connecting…");
    const steps: [string, unknown, string][] = [
      ["connectivity-changed", true, "Up to date"],
      ["sync-failed", 1, "Last sync failed — retrying"],
      ["sync-failed", 2, "Last sync failed — retrying"],
      ["sync-failed", 3, "Sync error — retrying"],
      ["period-locked", null, "Sync error — retrying"],
      ["connectivity-changed", false, "Can't reach the server"],
      ["connectivity-changed", true, "Sync error — retrying"],
      ["sync-completed", "2026-03-05T14:07:00Z", "Period closed — time waiting to upload"],
      [
        "sync-recovered",
        null,
        `Last sync: ${new Date("2026-03-05T14:07:00Z").toLocaleDateString("de-DE", { day: "2-digit", month: "2-digit", year: "numeric" })} ${new Date("2026-03-05T14:07:00Z").toTimeString().slice(0, 5)}`,
      ],
    ];
    for (const [event, payload, want] of steps) {
      emit(event, payload);
      expect([event, status(view)]).toEqual([event, want]);
    }
  });

  it("says offline only while the computer has no network", async () => {
    const { emit, view } = await mount();
    emit("connectivity-changed", false);
    expect(status(view)).toBe("Can't reach the server");
    const network = (up: boolean) => {
      Object.defineProperty(navigator, "onLine", { configurable: true, get: () => up });
      act(() => void window.dispatchEvent(new Event(up ? "online" : "offline")));
    };
    try {
      network(false);
      expect(status(view)).toBe("Offline");
      network(true);
      expect(status(view)).toBe("Can't reach the server");
    } finally {
      delete (navigator as { onLine?: boolean }).onLine;
    }
  });

  it.each([
    ["the answer when no event came first", [], false, "Can't reach the server"],
    ["an earlier event over the answer", [false], true, "Can't reach the server"],
    ["nothing for a null answer", [], null, "Connecting…"],
  ])("online status: %s", async (_, events, answer, want) => {
    const bridge = trackerBridge({ cmd_get_online_status: HOLD });
    const view = render(<TrackerView user={ADA} onLogout={() => {}} />);
    await flush();
    for (const e of events) act(() => bridge.emit("connectivity-changed", e));
    await act(async () => bridge.take("cmd_get_online_status").resolve(answer));
    expect(status(view)).toBe(want);
  });

  it.each([
    [
      "a server refusal while running",
      "tracking-policy-refused",
      { reason: "SERVER_TRACKING_LIMIT_REACHED" },
      true,
      "Tracking limit reached",
      1,
    ],
    [
      "a server refusal while stopped",
      "tracking-policy-refused",
      { reason: "SERVER_TRACKING_NOT_ALLOWED" },
      false,
      "Time tracking is turned off for you",
      0,
    ],
    ["an unknown server reason while running", "tracking-policy-refused", { reason: "NOPE" }, true, null, 1],
    ["a policy stop", "tracking-stopped-by-policy", "WEEKLY_LIMIT_REACHED", true, "Weekly limit reached", 0],
    ["an unknown policy stop", "tracking-stopped-by-policy", "hasOwnProperty", true, null, 0],
  ])("%s", async (_, event, payload, running, title, stops) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { bridge, emit, view } = await mount();
    if (running) emit("timer-tick", tick({ project_id: "p-a" }));
    emit(event, payload);
    expect(bridge.callsOf("stop_worker_timer")).toHaveLength(stops);
    if (title) {
      const dialog = view.getByRole("dialog", { name: title });
      if (event === "tracking-policy-refused")
        expect(dialog.textContent).toContain("Your tracked time is saved on this computer.");
      fireEvent.click(view.getByRole("button", { name: "Got it" }));
    }
    expect(view.queryByRole("dialog")).toBeNull();
  });

  it("locks while the idle window waits, the waiting text from 4 s on, and starts over on a new lock", async () => {
    vi.useFakeTimers(FAKE);
    const { emit, view } = await mount();
    emit("idle-active", true);
    expect(view.getByText("You're idle — respond in the idle window")).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(3_000));
    expect(view.getByText("You're idle — respond in the idle window")).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(1_000));
    expect(view.getByText("Still waiting for your answer in the idle window")).toBeTruthy();
    emit("idle-active", false);
    expect(view.container.querySelector("[data-idle-lock]")).toBeNull();
    emit("idle-active", true);
    expect(view.getByText("You're idle — respond in the idle window")).toBeTruthy();
  });

  it("a hidden window's idle lock keeps no timer running and shows the time away at once when it comes back", async () => {
    vi.useFakeTimers(FAKE);
    let visibility: DocumentVisibilityState = "visible";
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
    const { emit, view } = await mount();
    const become = (v: DocumentVisibilityState) =>
      act(async () => {
        visibility = v;
        document.dispatchEvent(new Event("visibilitychange"));
      });
    const before = vi.getTimerCount();
    emit("idle-active", true);
    expect(vi.getTimerCount()).toBe(before + 1);
    await become("hidden");
    await act(async () => vi.advanceTimersByTime(1_000));
    expect(vi.getTimerCount()).toBe(before);
    await act(async () => vi.advanceTimersByTime(10_000));
    // Nothing was drawn meanwhile.
    expect(view.getByText("You're idle — respond in the idle window")).toBeTruthy();
    await become("visible");
    expect(view.getByText("Still waiting for your answer in the idle window")).toBeTruthy();
    expect(vi.getTimerCount()).toBe(before + 1);
  });
});

describe("compact layout and account menu", () => {
  it("switches at once, goes back when the command fails, and keeps dialogs for the full layout", async () => {
    let fail = false;
    const { bridge, emit, view } = await mount({ cmd_set_compact_mode: () => (fail ? rejectWith("no window") : null) });
    fireEvent.click(view.getByRole("button", { name: "Compact mode" }));
    expect(bridge.callsOf("cmd_set_compact_mode")).toEqual([{ compact: true }]);
    expect(view.container.querySelector("[data-compact]")).not.toBeNull();
    expect(view.getByText("Alpha")).toBeTruthy();
    fail = true;
    fireEvent.click(view.getByRole("button", { name: "Exit compact mode" }));
    await flush();
    expect(view.container.querySelector("[data-compact]")).not.toBeNull();
    emit("compact-mode-changed", false);
    fireEvent.click(view.getByRole("button", { name: "Account menu" }));
    fireEvent.click(view.getByRole("menuitem", { name: "Sign out" }));
    expect(view.getByRole("dialog", { name: "Sign out?" })).toBeTruthy();
    emit("compact-mode-changed", true);
    expect(view.queryByRole("dialog")).toBeNull();
    emit("tracking-stopped-by-policy", "NOT_ALLOWED");
    emit("compact-mode-changed", false);
    expect(view.getByRole("dialog", { name: "Sign out?" })).toBeTruthy();
    expect(view.getByRole("dialog", { name: "Time tracking is turned off for you" })).toBeTruthy();
  });

  it("shows the activity percent only while running after an activity tick, and the break form", async () => {
    const { emit, view } = await mount({ cmd_get_client_prefs: { compact_mode: true } });
    emit("timer-tick", tick({ project_id: "p-a" }));
    expect(view.queryByTitle("Activity")).toBeNull();
    emit("activity-tick", { percent: 42, active_seconds: 1 });
    expect(view.getByTitle("Activity").textContent).toBe("42%");
    emit("timer-tick", tick({ is_running: false, on_break: true, break_secs: 125, total_secs: 3725 }));
    expect(view.queryByTitle("Activity")).toBeNull();
    expect(view.getByText("On break")).toBeTruthy();
    expect(view.getByText("Today 1:02")).toBeTruthy();
    expect(view.container.textContent).toContain("02:05");
  });

  it("signs out only through the confirmation; a failure keeps it open", async () => {
    let fail = true;
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    const { bridge, view, onLogout } = await mount({
      cmd_logout: () => (fail ? rejectWith("busy") : null),
      cmd_get_sign_out_summary: { open_slots: 0, slots: 0, screenshots: 0, idle_periods: 0, notes: 0 },
    });
    fireEvent.click(view.getByRole("button", { name: "Account menu" }));
    fireEvent.click(view.getByRole("menuitem", { name: "Sign out" }));
    await flush();
    expect(view.queryByRole("menu")).toBeNull();
    // Stopped with everything uploaded: nothing is deleted, and the dialog says what stays.
    expect(view.getByRole("dialog", { name: "Sign out?" }).textContent).toBe(
      `Confirm: Sign out?Everything you tracked has reached the server, so nothing is deleted.${SIGN_OUT_KEPT}Sign outCancel`,
    );
    fireEvent.click(view.getByRole("button", { name: "Sign out" }));
    await flush();
    expect(consoleError).toHaveBeenCalledWith("cmd_logout failed", "busy");
    expect(onLogout).not.toHaveBeenCalled();
    fail = false;
    fireEvent.click(view.getByRole("button", { name: "Sign out" }));
    await flush();
    expect(bridge.callsOf("cmd_logout")).toEqual([{ keepData: false }, { keepData: false }]);
    expect(onLogout).toHaveBeenCalledTimes(1);
  });

  const summary = (counts: Partial<SignOutSummary>): SignOutSummary => ({
    open_slots: 0,
    slots: 0,
    screenshots: 0,
    idle_periods: 0,
    notes: 0,
    ...counts,
  });
  it.each([
    [
      "running, with every kind waiting",
      tick({ project_id: "p-a" }),
      summary({ open_slots: 1, slots: 1, screenshots: 2, idle_periods: 1, notes: 3 }),
      [
        "the running session (signing out stops it)",
        "1 tracked time slot",
        "2 screenshots",
        "1 idle period",
        "3 work notes",
      ],
    ],
    [
      "on a break with one screenshot",
      tick({ is_running: false, on_break: true, project_id: "p-a" }),
      summary({ open_slots: 1, screenshots: 1 }),
      ["the running session (signing out stops it)", "1 screenshot"],
    ],
    // An open row the page does not see running is finished time like the rest.
    [
      "stopped, with a recovered open slot",
      tick({ is_running: false, project_id: "p-a" }),
      summary({ open_slots: 1, slots: 2, notes: 1 }),
      ["3 tracked time slots", "1 work note"],
    ],
  ])("Sign out? names what it deletes: %s", async (_, state, counts, lines) => {
    const { emit, view } = await mount({ cmd_get_sign_out_summary: counts });
    emit("timer-tick", state);
    fireEvent.click(view.getByRole("button", { name: "Account menu" }));
    fireEvent.click(view.getByRole("menuitem", { name: "Sign out" }));
    await flush();
    const dialog = view.getByRole("dialog", { name: "Sign out?" });
    expect([...dialog.querySelectorAll("[data-sign-out-losses] li")].map((e) => e.textContent)).toEqual(lines);
    expect(dialog.textContent).toContain(SIGN_OUT_KEPT);
  });

  it("Sign out? without the counts says what goes in general", async () => {
    const { emit, view } = await mount({ cmd_get_sign_out_summary: rejectWith("no database") });
    emit("timer-tick", tick({ project_id: "p-a" }));
    fireEvent.click(view.getByRole("button", { name: "Account menu" }));
    fireEvent.click(view.getByRole("menuitem", { name: "Sign out" }));
    await flush();
    expect(view.getByRole("dialog", { name: "Sign out?" }).textContent).toContain(
      "Your timer is running; signing out stops it.Anything that has not reached the server yet is deleted from this computer.",
    );
  });

  it("gives the focus back to the account menu once the menu or the dialog closes", async () => {
    const { view } = await mount();
    const trigger = view.getByRole("button", { name: "Account menu" });
    trigger.focus();
    fireEvent.click(trigger);
    view.getByRole("menuitemcheckbox", { name: "Launch at login" }).focus();
    fireEvent.keyDown(window, { key: "Escape" });
    await flush();
    expect(view.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(trigger);
    for (const close of [
      () => fireEvent.keyDown(document.activeElement!, { key: "Escape" }),
      () => fireEvent.click(view.getByRole("button", { name: "Cancel" })),
    ]) {
      fireEvent.click(trigger);
      fireEvent.click(view.getByRole("menuitem", { name: "Sign out" }));
      expect(document.activeElement).toBe(view.getByRole("button", { name: "Cancel" }));
      close();
      await flush();
      expect(view.queryByRole("dialog")).toBeNull();
      expect(document.activeElement).toBe(trigger);
    }
  });

  it("reads start at login again each time the menu opens", async () => {
    let enabled = true;
    const { bridge, view } = await mount({ cmd_autostart_is_enabled: () => enabled });
    const trigger = view.getByRole("button", { name: "Account menu" });
    const item = () => view.getByRole("menuitemcheckbox", { name: "Launch at login" });
    fireEvent.click(trigger);
    await flush();
    expect(item().getAttribute("aria-checked")).toBe("true");
    fireEvent.click(trigger);
    // The preferences window turns it off meanwhile.
    enabled = false;
    fireEvent.click(trigger);
    await flush();
    expect(item().getAttribute("aria-checked")).toBe("false");
    fireEvent.click(item());
    await flush();
    expect(bridge.names().filter((n) => n === "cmd_autostart_enable" || n === "cmd_autostart_disable")).toEqual([
      "cmd_autostart_enable",
    ]);
  });

  it("behind Sign out? Space stops nothing and Escape closes only the dialog; Cancel has the focus", async () => {
    const { bridge, emit, view } = await mount();
    emit("timer-tick", tick({ project_id: "p-a" }));
    fireEvent.click(view.getByRole("button", { name: "Account menu" }));
    fireEvent.click(view.getByRole("menuitem", { name: "Sign out" }));
    expect(document.activeElement).toBe(view.getByRole("button", { name: "Cancel" }));
    fireEvent.keyDown(document.body, { key: " " });
    expect(bridge.callsOf("stop_worker_timer")).toEqual([]);
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(view.queryByRole("dialog")).toBeNull();
    fireEvent.keyDown(document.body, { key: " " });
    expect(bridge.callsOf("stop_worker_timer")).toEqual([{}]);
  });

  it("Escape and a press outside close the menu; launch at login changes only on success", async () => {
    let fail = false;
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { bridge, view } = await mount({ cmd_autostart_enable: () => (fail ? rejectWith("no") : null) });
    const trigger = view.getByRole("button", { name: "Account menu" });
    fireEvent.click(trigger);
    expect(trigger.getAttribute("aria-expanded")).toBe("true");
    const item = () => view.getByRole("menuitemcheckbox", { name: "Launch at login" });
    fireEvent.mouseDown(item());
    fireEvent.click(item());
    await flush();
    expect(item().getAttribute("aria-checked")).toBe("true");
    fireEvent.click(item());
    await flush();
    expect(bridge.names().filter((n) => n.startsWith("cmd_autostart_"))).toEqual([
      "cmd_autostart_is_enabled",
      "cmd_autostart_is_enabled",
      "cmd_autostart_enable",
      "cmd_autostart_disable",
    ]);
    expect(item().getAttribute("aria-checked")).toBe("false");
    fail = true;
    fireEvent.click(item());
    await flush();
    expect(item().getAttribute("aria-checked")).toBe("false");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(view.queryByRole("menu")).toBeNull();
    fireEvent.click(trigger);
    fireEvent.mouseDown(view.getByRole("timer"));
    expect(view.queryByRole("menu")).toBeNull();
  });

  it("renders server text as text and loads an image only for an avatar that is a web address", async () => {
    const hostile = { ...ADA, name: "<img src=x onerror=alert(1)>", avatar: "javascript:alert(1)" };
    const { view } = await mount(
      { cmd_get_projects: [{ ...ALPHA, name: "<b>bold</b>", org_name: "<i>org</i>" }] },
      hostile,
    );
    expect(view.container.querySelector("img[src=x]")).toBeNull();
    // The only image besides an avatar is the packaged brand mark.
    expect([...view.container.querySelectorAll("img")].map((i) => i.getAttribute("src"))).toEqual(["/playstore.png"]);
    expect(view.container.querySelector("b, i")).toBeNull();
    expect(view.getByText("<img src=x onerror=alert(1)>")).toBeTruthy();
    expect(view.getByRole("option").textContent).toBe("<i>org</i> — <b>bold</b>");
    expect(view.getByText("<")).toBeTruthy();
    cleanup();
    const ada = await mount({}, { ...ADA, avatar: "https://cdn.example.org/ada.png" });
    expect(ada.view.getByAltText("ada").getAttribute("src")).toBe("https://cdn.example.org/ada.png");
  });
});
