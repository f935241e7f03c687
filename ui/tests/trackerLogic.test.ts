import { describe, expect, it } from "vitest";
import { displayAfterTick, interpolatedSeconds, trayUpdateDue } from "../screens/tracker/clock";
import { keyAction } from "../screens/tracker/keys";
import { chooseProject, followTick, projectLabel, selectOnLoad, type Project } from "../screens/tracker/picker";
import {
  closeNeedsConfirmation,
  installPercent,
  topBanner,
  unsyncedItemsLabel,
  updateBannerState,
} from "../screens/tracker/session";
import { statusKind } from "../screens/tracker/status";
import { breakRingFraction } from "../screens/tracker/ClockAndControls";
import { avatarUrl } from "../screens/tracker/AccountMenu";

const P = (id: string, org = "o1", orgName = "Org"): Project => ({
  remote_id: id,
  name: `Project ${id}`,
  org_id: org,
  org_name: orgName,
});
const A = P("a");
const B = P("b");
const C = P("c");

describe("project selection", () => {
  it.each<[string, Project[], Project | null, string | null, string | null, Project | null]>([
    ["an empty list selects nothing", [], A, "a", "a", null],
    ["a running session's project wins over the preference", [A, B], null, "b", "a", B],
    ["a running session's unlisted project keeps the selection", [A, B], A, "x", "b", A],
    ["a running session's unlisted project with nothing selected", [A, B], null, "x", "b", null],
    ["a still-listed selection stays", [A, B, C], C, null, "a", C],
    ["an unlisted selection falls to the preference", [A, B], C, null, "b", B],
    ["the preference when nothing is selected", [A, B], null, null, "b", B],
    ["an unlisted preference gives the first project", [A, B], null, null, "gone", A],
    ["no preference gives the first project", [B, A], null, null, null, B],
  ])("load: %s", (_, list, current, timerProject, last, want) => {
    expect(selectOnLoad(list, current, timerProject, last)).toBe(want);
  });

  it("takes the listed record, not the stale copy, for a still-listed selection", () => {
    const renamed = { ...A, name: "Renamed" };
    expect(selectOnLoad([renamed], A, null, null)).toBe(renamed);
  });

  it.each<[string, Project | null, string, Project | null]>([
    ["another listed project is followed", A, "b", B],
    ["with nothing selected a listed project is followed", null, "a", A],
    ["the selected project changes nothing", A, "a", null],
    ["an unlisted project changes nothing", A, "x", null],
  ])("tick: %s", (_, current, id, want) => {
    expect(followTick([A, B], current, id)).toBe(want);
  });

  it("a choice selects the listed project or none", () => {
    expect(chooseProject([A, B], "b")).toBe(B);
    expect(chooseProject([A, B], "x")).toBeNull();
  });

  it("labels a project with its organisation unless that is empty", () => {
    expect(projectLabel(P("a", "o", "Acme"))).toBe("Acme — Project a");
    expect(projectLabel(P("a", "o", ""))).toBe("Project a");
  });
});

describe("clock", () => {
  it.each([
    [100, true, 98, 98, "a higher running total leaves the display to the interpolation"],
    [50, true, 52, 50, "a lower running total pulls the display back"],
    [300, false, 201, 300, "a stopped tick takes the backend's total"],
    [10, false, 40, 10, "a stopped tick takes a lower total too"],
  ])("tick %d running=%s over %d → %d (%s)", (total, running, displayed, want) => {
    expect(displayAfterTick(total, running as boolean, displayed as number)).toBe(want);
  });

  it.each([
    [0, 100],
    [999, 100],
    [1000, 101],
    [5000, 101],
    [3400, 101],
  ])("%d ms after a tick at 100 the clock shows %d", (ms, want) => {
    expect(interpolatedSeconds(100, 10_000, 10_000 + ms)).toBe(want);
  });

  it.each([
    [null, true, 0, true],
    [{ atMs: 0, running: true }, true, 9_999, false],
    [{ atMs: 0, running: true }, true, 10_000, true],
    [{ atMs: 0, running: true }, false, 1, true],
  ])("tray update after %j running=%s at %d ms: %s", (last, running, now, want) => {
    expect(trayUpdateDue(last, running, now)).toBe(want);
  });

  it.each([
    [30, 0, 1],
    [30, 60, 0.5],
    [0, 60, 0],
    [90, 60, 1],
  ])("break ring with %d s left of %d seen is %d full", (left, seen, want) => {
    expect(breakRingFraction(left, seen)).toBe(want);
  });
});

describe("status line", () => {
  it.each([
    [{ online: "unknown", networkUp: false, syncFailures: 3, periodLocked: true }, "connecting"],
    // The server not answering is "offline" only when the computer has no network.
    [{ online: "offline", networkUp: false, syncFailures: 3, periodLocked: true }, "offline"],
    [{ online: "offline", networkUp: true, syncFailures: 3, periodLocked: true }, "unreachable"],
    // The first failed cycle already shows; the third turns it into the error.
    [{ online: "online", networkUp: true, syncFailures: 1, periodLocked: true }, "sync-retrying"],
    [{ online: "online", networkUp: true, syncFailures: 2, periodLocked: false }, "sync-retrying"],
    [{ online: "online", networkUp: true, syncFailures: 3, periodLocked: true }, "sync-error"],
    [{ online: "online", networkUp: true, syncFailures: 0, periodLocked: true }, "period-locked"],
    [{ online: "online", networkUp: true, syncFailures: 0, periodLocked: false }, "synced"],
  ] as const)("%j → %s", (state, want) => {
    expect(statusKind(state)).toBe(want);
  });
});

describe("banners", () => {
  it.each([
    [[true, true, true], "listener-stopped"],
    [[false, true, true], "accessibility-restart"],
    [[false, false, true], "screen-recording-restart"],
    [[false, false, false], null],
  ] as const)("top banner for %j → %s", ([l, a, s], want) => {
    expect(topBanner({ listenerStopped: l, accessibilityRestartNeeded: a, screenRecordingRestartNeeded: s })).toBe(
      want,
    );
  });

  it.each([
    [{ xDisplayMissing: true }, "no-x-display"],
    [{ xDisplayMissing: true, desktopIdleMissing: true }, "no-activity-source"],
    [{ desktopIdleMissing: true }, null], // X11 sees the input
    [{ xDisplayMissing: true, screenshotsUnavailable: true }, "no-x-display"],
    [{ screenshotsUnavailable: true }, "screenshots-unavailable"],
    [{ listenerStopped: true, xDisplayMissing: true }, "listener-stopped"],
  ] as const)("what this desktop cannot do: %j → %s", (flags, want) => {
    expect(
      topBanner({
        listenerStopped: false,
        accessibilityRestartNeeded: false,
        screenRecordingRestartNeeded: false,
        ...flags,
      }),
    ).toBe(want);
  });

  it.each([
    [{ pendingVersion: null, dismissed: false, installing: true, installError: "x" }, "hidden"],
    [{ pendingVersion: "2.0.0", dismissed: true, installing: true, installError: null }, "hidden"],
    [{ pendingVersion: "2.0.0", dismissed: false, installing: true, installError: "x" }, "installing"],
    [{ pendingVersion: "2.0.0", dismissed: false, installing: false, installError: "x" }, "failed"],
    [{ pendingVersion: "2.0.0", dismissed: false, installing: false, installError: null }, "offer"],
  ])("update banner %j → %s", (state, want) => {
    expect(updateBannerState(state)).toBe(want);
  });

  it.each([
    [null, null],
    [{ downloaded: 500, total: 0 }, null],
    [{ downloaded: 1, total: 3 }, 33],
    [{ downloaded: 2, total: 3 }, 67],
    [{ downloaded: 10, total: 10 }, 100],
  ])("install percentage of %j is %s", (progress, want) => {
    expect(installPercent(progress)).toBe(want);
  });
});

describe("close request", () => {
  it.each([
    [null, false],
    [{ unsynced_count: 0, timer_running: false }, false],
    [{ unsynced_count: 1, timer_running: false }, true],
    [{ unsynced_count: 0, timer_running: true }, true],
  ])("%j needs confirmation: %s", (request, want) => {
    expect(closeNeedsConfirmation(request)).toBe(want);
  });

  it.each([
    [0, "0 unsynced items"],
    [1, "1 unsynced item"],
    [3, "3 unsynced items"],
  ])("label of %d", (n, want) => {
    expect(unsyncedItemsLabel(n)).toBe(want);
  });
});

describe("keys", () => {
  const on = (tag: string) => document.createElement(tag);
  it.each([
    ["Escape", false, false, "div", false, "escape"],
    [" ", false, false, "div", false, "toggle"],
    [" ", false, false, "button", false, null],
    [" ", false, false, "select", false, null],
    [" ", false, false, "input", false, null],
    [" ", false, false, "textarea", false, null],
    ["Enter", true, false, "div", false, "toggle"],
    ["Enter", false, true, "div", false, "toggle"],
    ["Enter", false, false, "div", false, null],
    ["Enter", true, false, "input", false, null],
    ["r", true, false, "div", true, "reload"],
    ["R", false, true, "input", true, "reload"],
    ["r", true, false, "div", false, null],
    ["r", false, false, "div", true, null],
  ])("%j ctrl=%s meta=%s on <%s>, load failed %s → %s", (key, ctrlKey, metaKey, tag, failed, want) => {
    expect(keyAction({ key, ctrlKey, metaKey, target: on(tag) }, failed)).toBe(want);
  });
});

describe("avatar", () => {
  it.each([
    ["https://cdn.example.org/a.png", "https://cdn.example.org/a.png"],
    ["http://example.org/a.png", "http://example.org/a.png"],
    ["javascript:alert(1)", null],
    ["data:image/png;base64,AAAA", null],
    ["file:///etc/passwd", null],
    ["/relative.png", null],
    ["", null],
    [null, null],
  ])("%j → %s", (value, want) => {
    expect(avatarUrl(value)).toBe(want);
  });
});
