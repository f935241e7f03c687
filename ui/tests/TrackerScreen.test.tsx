import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { options } from "preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TrackerScreen } from "../screens/tracker/TrackerScreen";
import { TRAY_NOTICE_KEY } from "../screens/tracker/TrayNotice";
import { HOLD, rejectWith, type Answer } from "./scriptedBridge";
import { ADA, tick, trackerBridge } from "./trackerFixtures";

// The page's notification interface, recording what is shown.
let shown: { title: string; body?: string; silent?: boolean }[] = [];
let permission: NotificationPermission = "granted";
class FakeNotification {
  static get permission() {
    return permission;
  }
  static requestPermission = () => Promise.resolve(permission);
  constructor(title: string, options: { body?: string; silent?: boolean }) {
    shown.push({ title, ...options });
  }
}

beforeEach(() => {
  shown = [];
  permission = "granted";
  localStorage.clear();
  vi.stubGlobal("Notification", FakeNotification);
});
afterEach(() => {
  cleanup();
  delete window.__KELVARO__;
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const flush = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });

async function mount(overrides: Record<string, Answer> = {}) {
  const bridge = trackerBridge(overrides);
  const view = render(<TrackerScreen />);
  await flush();
  const emit = async (event: string, payload?: unknown) => {
    act(() => bridge.emit(event, payload));
    await flush();
  };
  return { bridge, view, emit };
}

describe("session", () => {
  it("shows the spinner until the user is known, then the sign-in form; signing in shows the tracker view", async () => {
    const { bridge, view } = await mount({ cmd_get_current_user: HOLD, cmd_login: ADA });
    expect(view.queryByPlaceholderText("Email")).toBeNull();
    await act(async () => bridge.take("cmd_get_current_user").resolve(null));
    fireEvent.input(view.getByPlaceholderText("Email"), { target: { value: "ada@example.org" } });
    fireEvent.input(view.getByPlaceholderText("Password"), { target: { value: "secret1" } });
    fireEvent.click(view.getByRole("button", { name: "Sign in" }));
    // The sign-in answer mounts the tracker view, whose own load answers after that.
    await flush();
    await flush();
    expect(view.getByRole("button", { name: "Account menu" }).textContent).toContain("ada");
    expect(bridge.names()).toContain("cmd_refresh_user");
  });

  it("a failed start-up read shows the sign-in form", async () => {
    const { view } = await mount({ cmd_get_current_user: rejectWith("no pool") });
    expect(view.getByPlaceholderText("Email")).toBeTruthy();
  });

  it.each([
    ["settles", null],
    ["fails", rejectWith("timer busy")],
  ])("an expired session signs out keeping the data, also when the command %s", async (_, answer) => {
    const { bridge, view, emit } = await mount({ cmd_logout: answer });
    expect(view.getByRole("button", { name: "Account menu" })).toBeTruthy();
    await emit("session-expired");
    expect(bridge.callsOf("cmd_logout")).toEqual([{ keepData: true }]);
    expect(view.getByPlaceholderText("Email")).toBeTruthy();
    // The member is told why the form is back.
    expect(view.getByRole("status").textContent).toBe(
      "Your session has ended. Please sign in again — your tracked time is kept.",
    );
  });

  it("follows user-updated: a new record updates the view, null signs out", async () => {
    let user: unknown = { ...ADA, name: "Ada L." };
    const { view, emit } = await mount({ cmd_get_current_user: () => user });
    await emit("user-updated");
    expect(view.getByRole("button", { name: "Account menu" }).textContent).toContain("Ada L.");
    user = null;
    await emit("user-updated");
    expect(view.getByPlaceholderText("Email")).toBeTruthy();
  });
});

describe("close dialog", () => {
  const buttons = (view: ReturnType<typeof render>) =>
    [...view.getByRole("dialog", { name: "Before you close" }).querySelectorAll("button")].map((b) => b.textContent);

  it.each([
    [
      { unsynced_count: 3, timer_running: true },
      ["Timer is still running", "3 unsynced items"],
      ["Stop timer & close", "Go back", "Close anyway"],
      "Stop timer & close",
    ],
    [
      { unsynced_count: 1, timer_running: false },
      ["1 unsynced item", "They will sync automatically next time you open the app."],
      ["Go back", "Close anyway"],
      "Go back",
    ],
    [
      { unsynced_count: 0, timer_running: true },
      ["The current session will be saved when you stop."],
      ["Stop timer & close", "Go back", "Close anyway"],
      "Stop timer & close",
    ],
  ])("%j", async (request, texts, labels, focused) => {
    const { view, emit } = await mount();
    await emit("close-requested-with-unsynced", request);
    const dialog = view.getByRole("dialog", { name: "Before you close" });
    for (const t of texts) expect(dialog.textContent).toContain(t);
    if (request.unsynced_count === 0) expect(dialog.textContent).not.toContain("unsynced");
    if (!request.timer_running) expect(dialog.textContent).not.toContain("Timer is still running");
    expect(buttons(view)).toEqual(labels);
    expect(document.activeElement?.textContent).toBe(focused);
  });

  it("a request with nothing to lose clears a stored one; Go back and Escape clear it too", async () => {
    const { view, emit } = await mount();
    await emit("close-requested-with-unsynced", { unsynced_count: 2, timer_running: false });
    await emit("close-requested-with-unsynced", { unsynced_count: 0, timer_running: false });
    expect(view.queryByRole("dialog", { name: "Before you close" })).toBeNull();
    await emit("close-requested-with-unsynced", { unsynced_count: 2, timer_running: false });
    fireEvent.click(view.getByRole("button", { name: "Go back" }));
    expect(view.queryByRole("dialog", { name: "Before you close" })).toBeNull();
    await emit("close-requested-with-unsynced", { unsynced_count: 2, timer_running: true });
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(view.queryByRole("dialog", { name: "Before you close" })).toBeNull();
  });

  it.each([
    ["Stop timer & close", "cmd_stop_and_quit"],
    ["Close anyway", "cmd_force_quit"],
  ])("%s disables the buttons while quitting and re-enables them after a failure", async (label, command) => {
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    const { bridge, view, emit } = await mount({ [command]: HOLD });
    await emit("close-requested-with-unsynced", { unsynced_count: 1, timer_running: true });
    fireEvent.click(view.getByRole("button", { name: label }));
    const all = () => [...view.getByRole("dialog", { name: "Before you close" }).querySelectorAll("button")];
    expect(all().every((b) => b.disabled)).toBe(true);
    if (command === "cmd_stop_and_quit") expect(all()[0].textContent).toBe("Stopping...");
    await act(async () => bridge.take(command).reject("shell gone"));
    expect(consoleError).toHaveBeenCalledWith(`${command} failed`, "shell gone");
    expect(all().some((b) => b.disabled)).toBe(false);
  });
});

describe("notifications", () => {
  it("notifies a change of the timer only after the first known value, and only while the switch is on", async () => {
    let prefs = { compact_mode: false, notify_on_screenshot: true, notify_sound: false, notify_on_timer_toggle: true };
    const { emit } = await mount({
      cmd_get_timer_state: { is_running: false, project_id: null, on_break: false },
      cmd_get_client_prefs: () => prefs,
    });
    await emit("timer-tick", tick({ is_running: false }));
    await emit("timer-tick", tick({ is_running: true }));
    await emit("timer-tick", tick({ is_running: true }));
    await emit("timer-tick", tick({ is_running: false }));
    await emit("screenshot-taken", "/x.jpg");
    await emit("reminder-due");
    prefs = { ...prefs, notify_on_timer_toggle: false, notify_on_screenshot: false };
    await emit("client-prefs-changed");
    await emit("timer-tick", tick({ is_running: true }));
    await emit("screenshot-taken", "/x.jpg");
    expect(shown).toEqual([
      { title: "Kelvaro", body: "Timer started", silent: false },
      { title: "Kelvaro", body: "Timer stopped", silent: false },
      { title: "Kelvaro", body: "Screenshot taken", silent: true },
      { title: "Kelvaro", body: "You haven't tracked any time recently. Start the timer?", silent: false },
    ]);
  });

  it("the first tick sets the known value when it comes before the timer state", async () => {
    const { bridge, emit } = await mount({ cmd_get_timer_state: HOLD });
    await emit("timer-tick", tick({ is_running: true }));
    await act(async () =>
      bridge.take("cmd_get_timer_state").resolve({ is_running: false, project_id: null, on_break: false }),
    );
    await emit("timer-tick", tick({ is_running: true }));
    expect(shown).toEqual([]);
  });

  it.each([
    ["allowed", "granted" as NotificationPermission, 1],
    ["denied", "denied" as NotificationPermission, 0],
  ])("the tray notice comes once; with notifications %s", async (_, perm, count) => {
    permission = perm;
    const { emit } = await mount();
    await emit("hid-to-tray");
    await emit("hid-to-tray");
    expect(shown.filter((n) => n.body === "Kelvaro is still running in your menu bar.")).toHaveLength(count);
    expect(localStorage.getItem(TRAY_NOTICE_KEY)).toBe("1");
  });

  it("does not listen for the tray notice once it was handled", async () => {
    localStorage.setItem(TRAY_NOTICE_KEY, "1");
    const { bridge } = await mount();
    expect(bridge.subscriptions.some((s) => s.event === "hid-to-tray")).toBe(false);
  });
});

describe("banners", () => {
  it("shows only the first top banner that applies", async () => {
    const { view, emit } = await mount();
    await emit("screen-recording-needs-restart");
    expect(view.getByRole("alert").textContent).toContain(
      "Screen Recording granted — quit and reopen to activate screenshots",
    );
    await emit("accessibility-needs-restart");
    expect(view.getByRole("alert").textContent).toContain("Permission granted — quit and reopen Kelvaro to apply");
    await emit("listener-died");
    expect(view.getAllByRole("alert")).toHaveLength(1);
    expect(view.getByRole("alert").textContent).toContain(
      "Activity tracking stopped unexpectedly. Please restart the app.",
    );
  });

  it("says what this desktop cannot see or capture, and takes it back when it can", async () => {
    const { view, emit } = await mount();
    await emit("input-display-missing");
    expect(view.getByRole("alert").textContent).toContain(
      "No X display: activity comes from the desktop's idle time, without the keyboard and mouse split",
    );
    expect(view.getByRole("alert").textContent).not.toContain("quit and reopen");
    await emit("desktop-idle-missing");
    expect(view.getByRole("alert").textContent).toContain(
      "No X display and no idle time from this desktop: Kelvaro cannot see your keyboard or mouse",
    );
    await emit("accessibility-granted");
    expect(view.queryByRole("alert")).toBeNull();
    await emit("screenshots-unavailable", "no screen capture works on this desktop: …");
    expect(view.getByRole("alert").textContent).toContain("Screenshots cannot be taken on this desktop");
    await emit("screenshot-taken", "/shots/a.jpg");
    expect(view.queryByRole("alert")).toBeNull();
  });

  it("offers, installs with progress, fails with the text, and comes back after a dismissal", async () => {
    const { bridge, view, emit } = await mount({ cmd_get_pending_update: "1.0.34", cmd_download_and_install: HOLD });
    expect(bridge.names().indexOf("cmd_get_pending_update")).toBeGreaterThan(-1);
    expect(bridge.subscriptions.findIndex((s) => s.event === "update-available")).toBeGreaterThan(-1);
    expect(view.getByText("New version v1.0.34 available")).toBeTruthy();
    fireEvent.click(view.getByRole("button", { name: "Update now" }));
    await emit("update-progress", { downloaded: 500, total: 0 });
    expect(view.getByText("Preparing update files.")).toBeTruthy();
    expect((view.container.querySelector("[data-progress-fill]") as HTMLElement).style.width).toBe("100%");
    await emit("update-progress", { downloaded: 1, total: 3 });
    expect(view.getByText("33%")).toBeTruthy();
    expect(view.getByText("Downloading the latest desktop build.")).toBeTruthy();
    await act(async () => bridge.take("cmd_download_and_install").reject("Download request failed with status: 404"));
    expect(view.getByText("Update failed")).toBeTruthy();
    expect(view.getByText("Download request failed with status: 404")).toBeTruthy();
    fireEvent.click(view.getByRole("button", { name: "Dismiss" }));
    expect(view.queryByText("Update failed")).toBeNull();
    await emit("update-available", "1.0.35");
    expect(view.getByText("Update failed")).toBeTruthy();
  });

  it("the permissions dialog shows the requested rows and Escape clears them", async () => {
    const { view, emit } = await mount();
    await emit("screen-recording-required");
    const dialog = view.getByRole("dialog", { name: "Permissions Required" });
    expect(dialog.textContent).toContain("Screen Recording");
    expect(dialog.textContent).not.toContain("Accessibility");
    expect(document.activeElement?.textContent).toBe("Open");
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(view.queryByRole("dialog", { name: "Permissions Required" })).toBeNull();
  });
});

describe("hidden window", () => {
  it("renders nothing, changes nothing and keeps no timer for a hidden window's events, and shows the latest at once", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "setInterval", "requestAnimationFrame", "performance", "Date"] });
    let visibility: DocumentVisibilityState = "hidden";
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
    const frames = vi.spyOn(window, "requestAnimationFrame");
    // Every component render of the page, from Preact's own hook.
    let renders = 0;
    const before = options.diffed;
    options.diffed = (vnode) => {
      if (typeof vnode.type === "function") renders++;
      before?.(vnode);
    };
    try {
      const { view, emit } = await mount({ cmd_get_client_prefs: { compact_mode: true } });
      await emit("timer-tick", tick({ total_secs: 3600, is_running: true, project_id: "p-a" }));
      await emit("activity-tick", { percent: 10 });
      await act(async () => vi.advanceTimersByTime(1_000));
      const settled = renders;
      // Preact itself asks for a frame after a render that has effects to run.
      frames.mockClear();
      let changes = 0;
      const observer = new MutationObserver((records) => (changes += records.length));
      observer.observe(view.container, { subtree: true, childList: true, attributes: true, characterData: true });
      for (let s = 1; s <= 20; s++) {
        await emit("timer-tick", tick({ total_secs: 3600 + s, is_running: true, project_id: "p-a" }));
        await emit("activity-tick", { percent: 10 + s });
        await act(async () => vi.advanceTimersByTime(1_000));
      }
      await flush();
      observer.disconnect();
      expect({ renders, timers: vi.getTimerCount(), changes }).toEqual({ renders: settled, timers: 0, changes: 0 });
      expect(frames).not.toHaveBeenCalled();
      visibility = "visible";
      await act(async () => void document.dispatchEvent(new Event("visibilitychange")));
      expect(view.getByRole("timer").textContent).toBe("01:00:21");
      expect(view.getByTitle("Activity").textContent).toBe("30%");
    } finally {
      options.diffed = before;
      vi.useRealTimers();
    }
  });
});
