import { cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { CheckUpdatesScreen } from "../screens/updates/CheckUpdatesScreen";
import { installPendingBridge } from "./pendingBridge";

afterEach(() => {
  cleanup();
  delete window.__KELVARO__;
});

const UP_TO_DATE = { currentVersion: "1.0.33", updateAvailable: false, newVersion: null };
const OFFER = { currentVersion: "1.0.33", updateAvailable: true, newVersion: "1.0.34" };

function setup() {
  const fake = installPendingBridge();
  const view = render(<CheckUpdatesScreen />);
  // The texts of the state, without its buttons (listed apart).
  const text = () => {
    const copy = view.container.cloneNode(true) as HTMLElement;
    copy.querySelectorAll("button").forEach((b) => b.remove());
    return copy.textContent;
  };
  const buttons = () => view.queryAllByRole("button").map((b) => b.textContent);
  const press = (name: string) => fireEvent.click(view.getByRole("button", { name }));
  return { fake, view, text, buttons, press };
}

describe("CheckUpdatesScreen", () => {
  it.each([
    [
      "up to date",
      "resolve",
      UP_TO_DATE,
      "You're up to date!Kelvaro 1.0.33 is currently the newest version available.",
      ["OK"],
    ],
    [
      "an offer",
      "resolve",
      OFFER,
      "A new version is availableKelvaro 1.0.34 is available (you have 1.0.33).",
      ["Later", "Download & Install"],
    ],
    [
      "a text refusal",
      "reject",
      "error sending request",
      "Couldn't check for updatesError sending request.",
      ["Close", "Try Again"],
    ],
    // A build without a feed: no retry that cannot succeed, and no raw backend text.
    [
      "a build without a feed",
      "reject",
      "updates are not configured for this build",
      "Updates are not availableThis build of Kelvaro does not check for updates. Your organization provides new versions.",
      ["OK"],
    ],
    [
      "another refusal",
      "reject",
      { kind: "io" },
      "Couldn't check for updatesCouldn't check for updates.",
      ["Close", "Try Again"],
    ],
  ] as const)("checks once on load; %s", async (_, how, value, shown, buttons) => {
    const s = setup();
    expect(s.text()).toBe("Checking for updates…");
    expect(s.fake.calls).toEqual([{ cmd: "cmd_check_for_updates", args: {} }]);
    await s.fake.next("cmd_check_for_updates")[how](value);
    expect(s.text()).toBe(shown);
    expect(s.buttons()).toEqual(buttons);
  });

  it("installs, and after an install failure runs a check, never the install, on Try Again", async () => {
    const s = setup();
    await s.fake.next("cmd_check_for_updates").resolve(OFFER);
    s.press("Download & Install");
    expect(s.text()).toBe("Downloading & installing…");
    await s.fake.next("cmd_download_and_install").reject("Download request failed with status: 404");
    expect(s.text()).toBe("Couldn't check for updatesDownload request failed with status: 404.");
    s.press("Try Again");
    expect(s.text()).toBe("Checking for updates…");
    expect(s.fake.calls.map((c) => c.cmd)).toEqual([
      "cmd_check_for_updates",
      "cmd_download_and_install",
      "cmd_check_for_updates",
    ]);
  });

  it("an install refusal that is no text shows the install fallback", async () => {
    const s = setup();
    await s.fake.next("cmd_check_for_updates").resolve(OFFER);
    s.press("Download & Install");
    await s.fake.next("cmd_download_and_install").reject(null);
    expect(s.text()).toBe("Couldn't check for updatesUpdate failed.");
  });

  it("when the update vanished before the install, checks again and shows the fresh answer", async () => {
    const s = setup();
    await s.fake.next("cmd_check_for_updates").resolve(OFFER);
    s.press("Download & Install");
    await s.fake.next("cmd_download_and_install").resolve(null);
    expect(s.text()).toBe("Checking for updates…");
    await s.fake.next("cmd_check_for_updates").resolve(UP_TO_DATE);
    expect(s.text()).toContain("You're up to date!");
  });

  it.each(["OK", "Later", "Close"])("%s closes the window", async (name) => {
    const s = setup();
    const reply = name === "OK" ? UP_TO_DATE : OFFER;
    if (name === "Close") await s.fake.next("cmd_check_for_updates").reject("offline");
    else await s.fake.next("cmd_check_for_updates").resolve(reply);
    s.press(name);
    expect(s.fake.windowOps).toEqual(["close"]);
  });

  it("Escape closes while checking and while installing; answers after that change nothing", async () => {
    const s = setup();
    fireEvent.keyDown(window, { key: "Escape" });
    await s.fake.next("cmd_check_for_updates").resolve(OFFER);
    s.press("Download & Install");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(s.fake.windowOps).toEqual(["close", "close"]);
    s.view.unmount();
    await s.fake.next("cmd_download_and_install").resolve(null);
    expect(s.fake.calls.map((c) => c.cmd)).toEqual(["cmd_check_for_updates", "cmd_download_and_install"]);
  });
});
