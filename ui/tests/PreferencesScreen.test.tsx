import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { PreferencesScreen } from "../screens/preferences/PreferencesScreen";
import { installPendingBridge, openAt } from "./pendingBridge";

afterEach(() => {
  cleanup();
  delete window.__KELVARO__;
  openAt("/");
});

// A ClientPrefs answer as the backend sends it: nine keys, three of which the screen ignores.
const STORED = {
  autostart_enabled: true,
  privacy_accepted_version: 1,
  always_on_top: false,
  notify_on_screenshot: true,
  notify_sound: false,
  notify_on_timer_toggle: true,
  dock_icon_mode: "menu_bar_only",
  reminders: {
    enabled: true,
    from_minutes: 480,
    to_minutes: 960,
    days: [false, true, true, true, true, true, false],
    idle_threshold_minutes: 30,
  },
  compact_mode: true,
};

const patchText = (over: Record<string, unknown> = {}, reminders: Record<string, unknown> = {}) =>
  JSON.stringify({
    patch: {
      always_on_top: false,
      notify_on_screenshot: true,
      notify_sound: false,
      notify_on_timer_toggle: true,
      dock_icon_mode: "menu_bar_only",
      ...over,
      reminders: { ...STORED.reminders, ...reminders },
    },
  });

async function setup(opts: { query?: string; prefs?: unknown; fail?: boolean } = {}) {
  openAt("/preferences" + (opts.query ?? "?os=other"));
  const fake = installPendingBridge();
  const view = render(<PreferencesScreen />);
  const read = fake.next("cmd_get_client_prefs");
  if (opts.fail) await read.reject("settings.json: permission denied");
  else await read.resolve(opts.prefs ?? STORED);
  const box = (name: string) => view.getByRole("checkbox", { name }) as HTMLInputElement;
  const saves = () => fake.sent("cmd_set_ui_prefs").map((c) => JSON.stringify(c.args));
  return { fake, view, box, saves };
}

describe("PreferencesScreen: General", () => {
  it("shows Loading… and ignores changes until the first read answers", async () => {
    openAt("/preferences");
    const fake = installPendingBridge();
    const view = render(<PreferencesScreen />);
    expect(view.getByText("Loading…")).toBeTruthy();
    expect(fake.sent("cmd_set_ui_prefs")).toEqual([]);
  });

  it("saves the complete record, keys in order, on every change", async () => {
    const { box, saves } = await setup();
    fireEvent.click(box("Always on top"));
    fireEvent.click(box("Show notification when starting or stopping the timer"));
    expect(saves()).toEqual([
      patchText({ always_on_top: true }),
      patchText({ always_on_top: true, notify_on_timer_toggle: false }),
    ]);
  });

  it("merges two changes made before a redraw", async () => {
    const { box, saves } = await setup();
    act(() => {
      fireEvent.click(box("Always on top"));
      fireEvent.click(box("Sun"));
    });
    expect(saves()[1]).toBe(patchText({ always_on_top: true }, { days: [true, true, true, true, true, true, false] }));
  });

  it("after a failed save shows the record read again", async () => {
    const { fake, box } = await setup();
    fireEvent.click(box("Always on top"));
    await fake.next("cmd_set_ui_prefs").reject("disk full");
    await fake.next("cmd_get_client_prefs").resolve({ ...STORED, always_on_top: false, notify_on_timer_toggle: false });
    expect(box("Always on top").checked).toBe(false);
    expect(box("Show notification when starting or stopping the timer").checked).toBe(false);
  });

  it("when the re-read fails too, keeps the edited values and the next save writes them", async () => {
    const { fake, box, saves } = await setup();
    fireEvent.click(box("Always on top"));
    await fake.next("cmd_set_ui_prefs").reject("disk full");
    await fake.next("cmd_get_client_prefs").reject("disk full");
    expect(box("Always on top").checked).toBe(true);
    fireEvent.click(box("Remind me to track time"));
    expect(saves()[1]).toBe(patchText({ always_on_top: true }, { enabled: false }));
  });

  it.each([
    ["a failed first read", { fail: true }],
    [
      "an answer without reminders",
      { prefs: { ...STORED, reminders: null, dock_icon_mode: "dock_and_menu_bar", notify_sound: true } },
    ],
  ])("after %s edits the fallback values", async (_, opts) => {
    const { box, saves } = await setup(opts);
    fireEvent.click(box("Always on top"));
    expect(saves()).toEqual([
      JSON.stringify({
        patch: {
          always_on_top: true,
          notify_on_screenshot: true,
          notify_sound: true,
          notify_on_timer_toggle: true,
          dock_icon_mode: "dock_and_menu_bar",
          reminders: {
            enabled: false,
            from_minutes: 540,
            to_minutes: 1020,
            days: [false, true, true, true, true, true, false],
            idle_threshold_minutes: 30,
          },
        },
      }),
    ]);
  });

  it("a short day list shows the missing days unchecked and is saved as seven booleans", async () => {
    const { box, saves } = await setup({
      prefs: { ...STORED, reminders: { ...STORED.reminders, days: [true, true] } },
    });
    expect(box("Sat").checked).toBe(false);
    fireEvent.click(box("Sat"));
    expect(saves()).toEqual([patchText({}, { days: [true, true, false, false, false, false, true] })]);
  });

  it('"Play sound" follows the screenshot switch and keeps its own value', async () => {
    const { box, saves } = await setup({ prefs: { ...STORED, notify_sound: true } });
    fireEvent.click(box("Show notification when screenshot is taken"));
    expect(box("Play sound").disabled).toBe(true);
    expect(box("Play sound").checked).toBe(true);
    fireEvent.click(box("Show notification when screenshot is taken"));
    expect(box("Play sound").disabled).toBe(false);
    expect(saves().map((s) => JSON.parse(s).patch.notify_sound)).toEqual([true, true]);
  });

  it.each([
    ["09:30", [570]],
    ["", []],
    ["25:00", []],
    ["23:59", [1439]],
  ])("the from field given %j saves %j", async (value, saved) => {
    const { view, saves } = await setup();
    fireEvent.input(view.getByLabelText("Remind from"), { target: { value } });
    expect(saves().map((s) => JSON.parse(s).patch.reminders.from_minutes)).toEqual(saved);
    expect((view.getByLabelText("Remind from") as HTMLInputElement).value).toBe(
      saved.length ? value.padStart(5, "0") : "08:00",
    );
  });

  it("keeps a from time after the to time as it is", async () => {
    const { view, saves } = await setup();
    fireEvent.input(view.getByLabelText("Remind from"), { target: { value: "18:00" } });
    expect(saves()).toEqual([patchText({}, { from_minutes: 1080 })]);
  });

  it.each([
    ["45", [45]],
    ["2.5", [2]],
    ["0", []],
    ["-3", []],
    ["", []],
  ])("the minutes field given %j saves %j", async (value, saved) => {
    const { view, saves } = await setup();
    const field = view.getByLabelText("Minutes without tracked time") as HTMLInputElement;
    fireEvent.input(field, { target: { value } });
    expect(saves().map((s) => JSON.parse(s).patch.reminders.idle_threshold_minutes)).toEqual(saved);
    expect(field.value).toBe(String(saved[0] ?? 30));
  });

  it.each([
    ["?os=macos", true],
    ["?os=other", false],
    ["", false],
  ])("with %j the icon row is shown: %s; the dock mode is always sent", async (query, shown) => {
    const { view, box, saves } = await setup({ query });
    expect(view.queryByLabelText("Show icon in") !== null).toBe(shown);
    fireEvent.click(box("Always on top"));
    expect(JSON.parse(saves()[0]).patch.dock_icon_mode).toBe("menu_bar_only");
  });
});

const STATUS = { screenshots: true, activity: true, apps: false, urls: true, full_url: false, network_info: false };
const CLOSING_OFF = "These settings are managed by your organization. Network information is not collected.";

describe("PreferencesScreen: Data Collection", () => {
  async function dataTab() {
    const s = await setup();
    fireEvent.click(s.view.getByRole("tab", { name: /Data Collection/ }));
    const closing = () => s.view.getByText(/^These settings are managed/).textContent;
    return { ...s, closing };
  }

  it("claims nothing about the network until the status is known, also after a failure", async () => {
    const { fake, view, closing } = await dataTab();
    expect(view.getByText("Loading…")).toBeTruthy();
    expect(closing()).toBe("These settings are managed by your organization.");
    await fake.next("cmd_get_data_collection_status").reject("no settings");
    expect(view.getByText("Loading…")).toBeTruthy();
    expect(closing()).toBe("These settings are managed by your organization.");
  });

  it.each([
    [STATUS, "URLs visited (host/domain only)", "Network information (public IP and router MAC address)", CLOSING_OFF],
    [
      { ...STATUS, full_url: true, network_info: true },
      "URLs visited",
      "Network information (public IP and router MAC address) — to tell office work from remote",
      /^These settings are managed by your organization\. Your organization records the network you track from/,
    ],
  ])("shows the status %j", async (status, urls, network, closingText) => {
    const { fake, view, box, closing } = await dataTab();
    await fake.next("cmd_get_data_collection_status").resolve(status);
    expect(box("Screenshots").checked).toBe(true);
    expect(box("Apps running").checked).toBe(false);
    expect(box(urls).checked).toBe(true);
    expect(box(network).checked).toBe(status.network_info);
    expect(view.getAllByRole("checkbox").every((b) => (b as HTMLInputElement).disabled)).toBe(true);
    expect(closing()).toMatch(closingText);
  });

  it("asks again each time the tab is shown", async () => {
    const { fake, view } = await dataTab();
    fireEvent.click(view.getByRole("tab", { name: /General/ }));
    fireEvent.click(view.getByRole("tab", { name: /Data Collection/ }));
    expect(fake.sent("cmd_get_data_collection_status")).toHaveLength(2);
    expect(fake.sent("cmd_get_client_prefs")).toHaveLength(1);
  });
});

describe("PreferencesScreen: Automations", () => {
  async function automations() {
    const s = await setup();
    fireEvent.click(s.view.getByRole("tab", { name: /Automations/ }));
    return { ...s, launch: () => s.box("Launch Kelvaro on startup") };
  }

  it.each([
    ["resolve", true, true],
    ["resolve", false, false],
    ["reject", "no autostart facility", false],
  ] as const)("is_enabled %s %j shows %s and can be used", async (how, value, checked) => {
    const { fake, launch } = await automations();
    expect(launch().disabled).toBe(true);
    await fake.next("cmd_autostart_is_enabled")[how](value);
    expect(launch().checked).toBe(checked);
    expect(launch().disabled).toBe(false);
  });

  it("reads the setting again when the window comes to the front", async () => {
    const { fake, launch } = await automations();
    await fake.next("cmd_autostart_is_enabled").resolve(true);
    expect(launch().checked).toBe(true);
    // The account menu turned it off meanwhile.
    fireEvent.focus(window);
    await fake.next("cmd_autostart_is_enabled").resolve(false);
    expect(launch().checked).toBe(false);
  });

  it("a failed toggle returns to the previous state", async () => {
    const { fake, launch } = await automations();
    await fake.next("cmd_autostart_is_enabled").resolve(false);
    fireEvent.click(launch());
    expect(launch().checked).toBe(true);
    await fake.next("cmd_autostart_enable").reject("permission denied");
    expect(launch().checked).toBe(false);
    fireEvent.click(launch());
    await fake.next("cmd_autostart_enable").resolve(null);
    fireEvent.click(launch());
    expect(fake.sent("cmd_autostart_disable")).toHaveLength(1);
    expect(launch().checked).toBe(false);
  });
});

describe("PreferencesScreen: keyboard", () => {
  it("steps through the tabs with the arrow keys, Home and End, and closes on Escape", async () => {
    const { view, fake } = await setup();
    const tab = (name: RegExp) => view.getByRole("tab", { name });
    const general = tab(/General/);
    general.focus();
    expect([general.tabIndex, tab(/Data Collection/).tabIndex]).toEqual([0, -1]);
    for (const [key, want] of [
      ["ArrowRight", /Data Collection/],
      ["ArrowRight", /Automations/],
      ["ArrowRight", /General/],
      ["ArrowLeft", /Automations/],
      ["Home", /General/],
      ["End", /Automations/],
    ] as const) {
      fireEvent.keyDown(document.activeElement!, { key });
      expect([key, document.activeElement?.textContent]).toEqual([key, tab(want).textContent]);
      expect(tab(want).getAttribute("aria-selected")).toBe("true");
    }
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(fake.windowOps).toEqual(["close"]);
  });
});
