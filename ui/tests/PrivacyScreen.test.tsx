import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  CONSENT_SAVE_ERROR,
  PRIVACY_CONTACT_EMAIL,
  PRIVACY_POLICY_URL,
  PrivacyScreen,
} from "../screens/privacy/PrivacyScreen";
import { installFakeBridge } from "./fakeBridge";

afterEach(() => {
  cleanup();
  delete window.__KELVARO__;
  vi.restoreAllMocks();
});

// A bridge whose consent commands stay pending until the test settles them.
function setup() {
  const fake = installFakeBridge();
  const pending: { cmd: string; resolve: (v: unknown) => void; reject: (r: unknown) => void }[] = [];
  window.__KELVARO__!.invoke = (cmd, args = {}) => {
    fake.calls.push({ cmd, args });
    return new Promise((resolve, reject) => pending.push({ cmd, resolve, reject }));
  };
  const opened: string[] = [];
  window.__KELVARO__!.opener.openUrl = (url) => {
    opened.push(url);
    return Promise.reject("no handler");
  };
  const view = render(<PrivacyScreen />);
  const box = view.getByRole("checkbox") as HTMLInputElement;
  const agree = () => view.getByRole("button", { name: /Agree & Continue|Continuing…/ }) as HTMLButtonElement;
  const decline = () => view.getByRole("button", { name: /Decline & Quit|Quitting…/ }) as HTMLButtonElement;
  return { fake, pending, opened, view, box, agree, decline };
}

describe("PrivacyScreen", () => {
  it("shows the policy version and date and enables Agree only while the box is ticked", () => {
    const { view, box, agree, decline } = setup();
    expect(view.getByText("Version 1 · Effective 26 June 2026")).toBeTruthy();
    expect(agree().disabled).toBe(true);
    expect(decline().disabled).toBe(false);
    fireEvent.click(box);
    expect(agree().disabled).toBe(false);
    fireEvent.click(box);
    expect(agree().disabled).toBe(true);
  });

  it("accepts without arguments and locks both buttons while the command runs", () => {
    const { fake, box, agree, decline } = setup();
    fireEvent.click(box);
    fireEvent.click(agree());
    fireEvent.click(agree());
    fireEvent.click(decline());
    expect(fake.calls).toEqual([{ cmd: "cmd_accept_privacy", args: {} }]);
    expect(agree().textContent).toBe("Continuing…");
    expect(agree().disabled && decline().disabled).toBe(true);
  });

  it("after a failed save shows the fixed text, keeps the box ticked, and clears it on the next try", async () => {
    const { fake, pending, view, box, agree } = setup();
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    fireEvent.click(box);
    fireEvent.click(agree());
    await act(async () => pending[0].reject("settings manifest is not writable"));
    expect(view.getByRole("alert").textContent).toBe(CONSENT_SAVE_ERROR);
    expect(view.queryByText(/not writable/)).toBeNull();
    expect(consoleError).toHaveBeenCalledWith("cmd_accept_privacy failed", "settings manifest is not writable");
    expect(box.checked).toBe(true);
    fireEvent.click(agree());
    expect(view.queryByRole("alert")).toBeNull();
    expect(fake.calls.map((c) => c.cmd)).toEqual(["cmd_accept_privacy", "cmd_accept_privacy"]);
  });

  it("declines, blocks Agree meanwhile, and re-enables both buttons silently after a refusal", async () => {
    const { fake, pending, view, box, agree, decline } = setup();
    fireEvent.click(box);
    fireEvent.click(decline());
    expect(decline().textContent).toBe("Quitting…");
    fireEvent.click(agree());
    expect(fake.calls).toEqual([{ cmd: "cmd_decline_privacy", args: {} }]);
    await act(async () => pending[0].reject("busy"));
    expect(decline().disabled || agree().disabled).toBe(false);
    expect(view.queryByRole("alert")).toBeNull();
  });

  it("opens the contact address and the full policy through the opener and ignores its refusal", async () => {
    const { opened, view } = setup();
    for (const link of view.getAllByRole("button", { name: PRIVACY_CONTACT_EMAIL })) fireEvent.click(link);
    fireEvent.click(view.getByRole("button", { name: "Read the full privacy policy →" }));
    await Promise.resolve();
    expect(opened).toEqual(["mailto:" + PRIVACY_CONTACT_EMAIL, "mailto:" + PRIVACY_CONTACT_EMAIL, PRIVACY_POLICY_URL]);
  });

  it("leaves Escape to the page: no window operation and no command", () => {
    const { fake, box } = setup();
    const closed = vi.fn(() => Promise.resolve(null));
    window.__KELVARO__!.window.close = closed;
    fireEvent.click(box);
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.keyDown(box, { key: "Escape" });
    expect(closed).not.toHaveBeenCalled();
    expect(fake.calls).toEqual([]);
  });
});
