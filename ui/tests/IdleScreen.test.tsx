import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { IdleScreen, idlePresentation, readIdleParams } from "../screens/idle/IdleScreen";
import { installPendingBridge, openAt } from "./pendingBridge";

afterEach(() => {
  cleanup();
  delete window.__KELVARO__;
  vi.restoreAllMocks();
  openAt("/");
});

describe("readIdleParams", () => {
  it.each([
    ["", 0, "AUTO_DISCARDED"],
    ["?idle_secs=abc&reason=PROMPT", 0, "PROMPT"],
    ["?idle_secs=-5", 0, "AUTO_DISCARDED"],
    ["?idle_secs=125s&reason=", 125, ""],
    ["?idle_secs=3601&reason=AUTO_KEPT", 3601, "AUTO_KEPT"],
  ])("%s gives %i s and reason %j", (search, idleSecs, reason) => {
    expect(readIdleParams(search)).toEqual({ idleSecs, reason });
  });
});

describe("idlePresentation", () => {
  const paused = "Your timer has been paused.";
  const away = "You were away for over an hour — that time can't be counted as work.";
  it.each([
    ["PROMPT", 3600, paused, true, "Resume timer", "resume", true],
    ["PROMPT", 3601, away, false, "Resume timer", "resume", true],
    ["AUTO_KEPT", 3600, "Your organization keeps idle time automatically.", false, "Continue tracking", "keep", false],
    ["AUTO_KEPT", 3601, away, false, "Continue tracking", "resume", false],
    [
      "AUTO_DISCARDED",
      3601,
      "Your organization discards idle time automatically.",
      false,
      "Continue tracking",
      "resume",
      false,
    ],
    ["SLEEP_PAUSED", 60, paused, false, "Continue tracking", "resume", false],
    ["", 60, paused, false, "Continue tracking", "resume", false],
  ])("%s at %i s", (reason, secs, subtitle, showWorking, primaryLabel, primaryAnswer, showOtherProject) => {
    expect(idlePresentation(reason, secs)).toEqual({
      subtitle,
      showWorking,
      primaryLabel,
      primaryAnswer,
      showOtherProject,
    });
  });
});

const PROJECTS = [
  { remote_id: "p-1", name: "Website", org_name: "Acme" },
  { remote_id: "p-2", name: "Solo", org_name: "" },
];

function setup(query: string) {
  openAt("/idle" + query);
  const fake = installPendingBridge({ autoResolve: { cmd_idle_window_ready: null, cmd_get_projects: PROJECTS } });
  const view = render(<IdleScreen />);
  const button = (name: string | RegExp) => view.getByRole("button", { name }) as HTMLButtonElement;
  return { fake, view, button };
}

describe("IdleScreen", () => {
  it("confirms, subscribes and shows the missing span as 1 min with the discarded presentation", () => {
    const { fake, view } = setup("");
    expect(fake.calls.map((c) => c.cmd)).toEqual(["cmd_idle_window_ready", "cmd_get_projects"]);
    expect(fake.calls[0].args).toEqual({});
    expect(fake.subscriptions.map((s) => s.event)).toContain("timer-idle-update");
    expect(view.getByTestId("idle-badge").textContent).toBe("1min");
    expect(view.getByText("Your organization discards idle time automatically.")).toBeTruthy();
    expect(view.getAllByRole("button").map((b) => b.textContent)).toEqual(["Continue tracking", "Stop timer"]);
    expect(document.activeElement?.textContent).toBe("Continue tracking");
  });

  it('at 3600 s offers "I was working" with the focus; an update to 3601 s takes it away', () => {
    const { fake, view } = setup("?idle_secs=3600&reason=PROMPT");
    expect(document.activeElement?.textContent).toBe("I was working");
    expect(view.getByTestId("idle-badge").textContent).toBe("1hr");
    act(() => fake.emit("timer-idle-update", { idle_secs: 3601, reason: "PROMPT" }));
    expect(view.queryByText("I was working")).toBeNull();
    expect(view.getByText(/over an hour/)).toBeTruthy();
    expect(view.getAllByRole("button").map((b) => b.textContent)).toEqual([
      "Resume timer",
      "Track on different project",
      "Stop timer",
    ]);
  });

  it("an update without a reason changes only the seconds", () => {
    const { fake, view } = setup("?idle_secs=60&reason=PROMPT");
    act(() => fake.emit("timer-idle-update", { idle_secs: 5400, reason: "" }));
    act(() => fake.emit("timer-idle-update", { idle_secs: 5460, reason: null }));
    expect(view.getByTestId("idle-badge").textContent).toBe("1:31hr");
    expect(view.getByText("Resume timer")).toBeTruthy();
  });

  it.each([
    ["?idle_secs=60&reason=PROMPT", "I was working", "cmd_keep_idle_time", "Keeping…"],
    ["?idle_secs=60&reason=PROMPT", "Resume timer", "cmd_resume_after_idle", "Resuming…"],
    ["?idle_secs=3600&reason=AUTO_KEPT", "Continue tracking", "cmd_keep_idle_time", "Continuing…"],
    ["?idle_secs=3601&reason=AUTO_KEPT", "Continue tracking", "cmd_resume_after_idle", "Resuming…"],
    ["?idle_secs=60&reason=PROMPT", "Stop timer", "cmd_stop_after_idle", "Stopping…"],
  ])("%s: %s sends %s once with {} and reads %s", (query, label, cmd, busyText) => {
    const { fake, view, button } = setup(query);
    const b = button(label);
    fireEvent.click(b);
    expect(b.textContent).toBe(busyText);
    for (const other of view.getAllByRole("button")) fireEvent.click(other);
    expect(fake.calls.slice(2)).toEqual([{ cmd, args: {} }]);
    expect(view.getAllByRole("button").every((x) => (x as HTMLButtonElement).disabled)).toBe(true);
  });

  it("a failed answer is only logged, and the screen can answer again", async () => {
    const { fake, view, button } = setup("?idle_secs=60&reason=PROMPT");
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    fireEvent.click(button("Resume timer"));
    await fake.next("cmd_resume_after_idle").reject("channel closed");
    expect(consoleError).toHaveBeenCalledWith("cmd_resume_after_idle failed", "channel closed");
    expect(view.getAllByRole("button").some((x) => (x as HTMLButtonElement).disabled)).toBe(false);
    expect(button("Resume timer").textContent).toBe("Resume timer");
    fireEvent.click(button("Stop timer"));
    expect(fake.sent("cmd_stop_after_idle")).toHaveLength(1);
  });

  it("tracks on another project from the picker and forgets the choice on Cancel", async () => {
    const { fake, view, button } = setup("?idle_secs=60&reason=PROMPT");
    await act(async () => {});
    fireEvent.click(button("Track on different project"));
    const select = view.getByRole("combobox") as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual(["Select a project…", "Acme / Website", "Solo"]);
    expect(view.queryByText("Stop timer")).toBeNull();
    expect(button("Track on this project").disabled).toBe(true);
    fireEvent.change(select, { target: { value: "p-2" } });
    fireEvent.click(button("Cancel"));
    fireEvent.click(button("Track on different project"));
    expect((view.getByRole("combobox") as HTMLSelectElement).value).toBe("");
    fireEvent.change(view.getByRole("combobox"), { target: { value: "p-1" } });
    fireEvent.click(button("Track on this project"));
    expect(view.getByText("Reassigning…")).toBeTruthy();
    expect(fake.sent("cmd_resume_after_idle")).toEqual([{ cmd: "cmd_resume_after_idle", args: { projectId: "p-1" } }]);
  });

  it('an update to a presentation without the picker brings "Stop timer" back', () => {
    const { fake, view, button } = setup("?idle_secs=60&reason=PROMPT");
    fireEvent.click(button("Track on different project"));
    act(() => fake.emit("timer-idle-update", { idle_secs: 61, reason: "SLEEP_PAUSED" }));
    expect(view.queryByRole("combobox")).toBeNull();
    expect(view.getAllByRole("button").map((b) => b.textContent)).toEqual(["Continue tracking", "Stop timer"]);
  });

  it("a failed project list leaves only the placeholder", async () => {
    openAt("/idle?idle_secs=60&reason=PROMPT");
    const fake = installPendingBridge({ autoResolve: { cmd_idle_window_ready: null } });
    const view = render(<IdleScreen />);
    await fake.next("cmd_get_projects").reject("database locked");
    fireEvent.click(view.getByRole("button", { name: "Track on different project" }));
    expect((view.getByRole("combobox") as HTMLSelectElement).options).toHaveLength(1);
  });

  it("drags the window from a primary press outside the controls only", () => {
    const { fake, view, button } = setup("?idle_secs=60&reason=PROMPT");
    fireEvent.mouseDown(button("Stop timer"), { button: 0 });
    fireEvent.mouseDown(button("Resume timer").querySelector("[data-icon]")!, { button: 0 });
    fireEvent.mouseDown(view.getByText("You've been idle"), { button: 2 });
    expect(fake.windowOps).toEqual([]);
    fireEvent.mouseDown(view.getByText("You've been idle"), { button: 0 });
    expect(fake.windowOps).toEqual(["startDragging"]);
  });

  it("unsubscribes when it goes away and drops a project list that comes later", async () => {
    openAt("/idle?idle_secs=60&reason=PROMPT");
    const fake = installPendingBridge({ autoResolve: { cmd_idle_window_ready: null } });
    const view = render(<IdleScreen />);
    view.unmount();
    await fake.next("cmd_get_projects").resolve(PROJECTS);
    expect(fake.subscriptions.filter((s) => s.event === "timer-idle-update").every((s) => s.unlistened === 1)).toBe(
      true,
    );
  });
});
