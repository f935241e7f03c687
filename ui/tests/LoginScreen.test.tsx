import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { LoginScreen } from "../screens/login/LoginScreen";
import { HOLD, scriptedBridge } from "./scriptedBridge";

afterEach(() => {
  cleanup();
  delete window.__KELVARO__;
});

function setup() {
  const bridge = scriptedBridge({ cmd_login: HOLD });
  const onLogin = vi.fn();
  const view = render(<LoginScreen onLogin={onLogin} />);
  const email = view.getByPlaceholderText("Email") as HTMLInputElement;
  const password = view.getByPlaceholderText("Password") as HTMLInputElement;
  const submit = () => view.getByRole("button", { name: /Sign in|Signing in/ }) as HTMLButtonElement;
  const type = (e: string, p: string) => {
    fireEvent.input(email, { target: { value: e } });
    fireEvent.input(password, { target: { value: p } });
  };
  return { bridge, onLogin, view, email, password, submit, type };
}

describe("LoginScreen", () => {
  it("focuses the e-mail field and sends the trimmed e-mail with the password as typed", async () => {
    const { bridge, onLogin, email, type, submit } = setup();
    expect(document.activeElement).toBe(email);
    type("  ada@example.org ", " pass word ");
    fireEvent.click(submit());
    expect(bridge.callsOf("cmd_login")).toEqual([{ email: "ada@example.org", password: " pass word " }]);
    const user = { remote_id: "u1", name: "Ada" };
    await act(async () => bridge.take("cmd_login").resolve(user));
    expect(onLogin).toHaveBeenCalledWith(user);
  });

  it("checks locally and never calls the backend for a bad form", () => {
    const { bridge, view, type, submit } = setup();
    type("nope", "1");
    fireEvent.click(submit());
    expect(view.getByRole("alert").textContent).toBe("Please enter a valid email address");
    type("ada@example.org", "12345");
    fireEvent.submit(submit().form!);
    expect(view.getByRole("alert").textContent).toBe("Password must be at least 6 characters");
    expect(bridge.names()).not.toContain("cmd_login");
  });

  it("is busy while signing in, sends once, and maps a refusal to its message keeping the fields", async () => {
    const { bridge, view, email, password, type, submit } = setup();
    type("ada@example.org", "secret1");
    fireEvent.click(submit());
    expect(submit().disabled).toBe(true);
    expect(submit().textContent).toBe("Signing in...");
    fireEvent.submit(submit().form!);
    fireEvent.keyDown(password, { key: "Enter" });
    expect(bridge.callsOf("cmd_login")).toHaveLength(1);
    await act(async () => bridge.take("cmd_login").reject("Login failed: 401 Unauthorized"));
    expect(view.getByRole("alert").textContent).toBe("Invalid email or password");
    expect(view.queryByText(/401/)).toBeNull();
    expect(submit().disabled).toBe(false);
    expect([email.value, password.value]).toEqual(["ada@example.org", "secret1"]);
    // Editing keeps the message; the next submission clears it first.
    fireEvent.input(password, { target: { value: "secret2" } });
    expect(view.getByRole("alert")).toBeTruthy();
    fireEvent.click(submit());
    expect(view.queryByRole("alert")).toBeNull();
  });

  it("toggles only the password field's type, keeping the text and the message", () => {
    const { view, password, type, submit } = setup();
    type("bad", "abc");
    fireEvent.click(submit());
    const toggle = view.getByRole("button", { name: "Show password" });
    expect(toggle.getAttribute("type")).toBe("button");
    expect(toggle.tabIndex).toBe(-1);
    fireEvent.click(toggle);
    expect(password.type).toBe("text");
    expect(view.getByRole("button", { name: "Hide password" }).textContent).toBe("Hide");
    expect(password.value).toBe("abc");
    expect(view.getByRole("alert").textContent).toBe("Please enter a valid email address");
    fireEvent.click(view.getByRole("button", { name: "Hide password" }));
    expect(password.type).toBe("password");
  });
});
