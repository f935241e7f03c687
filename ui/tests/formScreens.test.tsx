import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { NotesScreen } from "../screens/notes/NotesScreen";
import { REPORT_SEND_FAILED, ReportErrorScreen } from "../screens/report/ReportErrorScreen";
import { installPendingBridge, openAt } from "./pendingBridge";

afterEach(() => {
  cleanup();
  delete window.__KELVARO__;
  vi.restoreAllMocks();
  openAt("/");
});

// The two form windows share their keys and guards; each row says how one of them is driven.
const FORMS = [
  {
    name: "notes",
    path: "/notes?project_id=p%201",
    Screen: NotesScreen,
    cmd: "cmd_add_note",
    args: (text: string) => ({ projectId: "p 1", content: text }),
    idle: "Add Note",
    busy: "Adding…",
    max: 500,
  },
  {
    name: "report",
    path: "/report-error",
    Screen: ReportErrorScreen,
    cmd: "cmd_submit_error_report",
    args: (text: string) => ({ description: text }),
    idle: "Send",
    busy: "Sending…",
    max: 4000,
  },
];

function setup(form: (typeof FORMS)[number], path = form.path) {
  openAt(path);
  const fake = installPendingBridge();
  const view = render(<form.Screen />);
  const area = view.getByRole("textbox") as HTMLTextAreaElement;
  const primary = () =>
    view.getByRole("button", { name: new RegExp(`^(${form.idle}|${form.busy})$`) }) as HTMLButtonElement;
  const type = (text: string) => fireEvent.input(area, { target: { value: text } });
  return { fake, view, area, primary, type };
}

describe.each(FORMS)("$name form", (form) => {
  it("has the focus on the text area and a limit on its length", () => {
    const { area } = setup(form);
    expect(document.activeElement).toBe(area);
    expect(area.maxLength).toBe(form.max);
  });

  it("keeps white space alone unsendable, by button and by Ctrl+Enter", () => {
    const { fake, primary, type } = setup(form);
    type("  \n\t ");
    expect(primary().disabled).toBe(true);
    fireEvent.keyDown(window, { key: "Enter", ctrlKey: true });
    expect(fake.calls).toEqual([]);
  });

  it.each([
    ["ctrlKey", true],
    ["metaKey", true],
    ["shiftKey", false],
  ])("Enter with %s sends: %s", (modifier, sends) => {
    const { fake, type } = setup(form);
    type("x");
    const e = new KeyboardEvent("keydown", { key: "Enter", [modifier]: true, cancelable: true });
    window.dispatchEvent(e);
    expect(fake.calls.length).toBe(sends ? 1 : 0);
    expect(e.defaultPrevented).toBe(sends);
  });

  it("sends the trimmed text once for a click and a shortcut in the same instant, and closes on success", async () => {
    const { fake, primary, type } = setup(form);
    type("  disk full \n");
    // One batch: the second send comes before any redraw could disable the button.
    act(() => {
      fireEvent.click(primary());
      fireEvent.keyDown(window, { key: "Enter", metaKey: true });
      fireEvent.click(primary());
    });
    expect(fake.calls).toEqual([{ cmd: form.cmd, args: form.args("disk full") }]);
    expect(primary().textContent).toBe(form.busy);
    expect(primary().disabled).toBe(true);
    expect(fake.windowOps).toEqual([]);
    await fake.next(form.cmd).resolve(null);
    expect(fake.windowOps).toEqual(["close"]);
    expect(primary().textContent).toBe(form.busy);
  });

  it.skipIf(form.name === "notes")("Escape closes at once, also while sending, and suppresses the default", () => {
    const { fake, primary, type } = setup(form);
    type("x");
    fireEvent.click(primary());
    const e = new KeyboardEvent("keydown", { key: "Escape", cancelable: true });
    window.dispatchEvent(e);
    expect(e.defaultPrevented).toBe(true);
    expect(fake.windowOps).toEqual(["close"]);
  });

  it("after a rejection keeps the text and sends again", async () => {
    const { fake, area, primary, type } = setup(form);
    vi.spyOn(console, "error").mockImplementation(() => {});
    type(" kept ");
    fireEvent.click(primary());
    await fake.next(form.cmd).reject("no active profile");
    expect(area.value).toBe(" kept ");
    expect(primary().textContent).toBe(form.idle);
    expect(fake.windowOps).toEqual([]);
    fireEvent.click(primary());
    expect(fake.sent(form.cmd)).toHaveLength(2);
  });

  it("Cancel closes without a command; the listener goes with the screen", () => {
    const { fake, view } = setup(form);
    fireEvent.click(view.getByRole("button", { name: "Cancel" }));
    expect(fake.windowOps).toEqual(["close"]);
    view.unmount();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(fake.windowOps).toEqual(["close"]);
    expect(fake.calls).toEqual([]);
  });
});

describe("NotesScreen", () => {
  it("counts the untrimmed text", () => {
    const { view, type } = setup(FORMS[0]);
    expect(view.getByText("0/500")).toBeTruthy();
    type("  ab\n");
    expect(view.getByText("5/500")).toBeTruthy();
  });

  it("without a project enables the button yet sends nothing", () => {
    const { fake, primary, type } = setup(FORMS[0], "/notes");
    type("note");
    expect(primary().disabled).toBe(false);
    fireEvent.click(primary());
    fireEvent.keyDown(window, { key: "Enter", ctrlKey: true });
    expect(fake.calls).toEqual([]);
    expect(primary().textContent).toBe("Add Note");
  });

  it("writes a rejection to the console only", async () => {
    const { fake, view, primary, type } = setup(FORMS[0]);
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    type("n");
    fireEvent.click(primary());
    await fake.next("cmd_add_note").reject("note content cannot be empty");
    expect(consoleError).toHaveBeenCalledWith("[notes] add failed", "note content cannot be empty");
    expect(view.queryByText(/cannot be empty/)).toBeNull();
  });
});

describe("ReportErrorScreen", () => {
  it.each([
    ["crash reporting is not configured", "crash reporting is not configured"],
    [{ code: 500 }, REPORT_SEND_FAILED],
  ])("a rejection %j shows %j until the next send", async (reason, shown) => {
    const { fake, view, primary, type } = setup(FORMS[1]);
    type("it broke");
    fireEvent.click(primary());
    await fake.next("cmd_submit_error_report").reject(reason);
    expect(view.getByRole("alert").textContent).toBe(shown);
    expect(fake.windowOps).toEqual([]);
    type("it broke again");
    expect(view.getByRole("alert").textContent).toBe(shown);
    fireEvent.click(primary());
    expect(view.queryByRole("alert")).toBeNull();
  });
});

describe("the notes window's draft", () => {
  const escape = () => {
    const e = new KeyboardEvent("keydown", { key: "Escape", cancelable: true, bubbles: true });
    act(() => void document.activeElement!.dispatchEvent(e));
    return e;
  };

  it("closes at once on Escape while nothing is typed", () => {
    const { fake, type } = setup(FORMS[0]);
    type("   ");
    expect(escape().defaultPrevented).toBe(true);
    expect(fake.windowOps).toEqual(["close"]);
  });

  it("asks before Escape loses a draft; keeping it goes back to the text, discarding closes", () => {
    const { fake, view, area, type, primary } = setup(FORMS[0]);
    type("half a thought");
    // Also while the note is on its way: a failed send leaves the text in the window.
    fireEvent.click(primary());
    escape();
    expect(fake.windowOps).toEqual([]);
    const dialog = view.getByRole("dialog", { name: "Discard this note?" });
    expect(document.activeElement?.textContent).toBe("Keep writing");
    // Escape in the question keeps the draft, as "Keep writing" does.
    escape();
    expect(view.queryByRole("dialog")).toBeNull();
    expect(area.value).toBe("half a thought");
    expect(fake.windowOps).toEqual([]);
    escape();
    fireEvent.click(view.getByRole("button", { name: "Keep writing" }));
    expect(view.queryByRole("dialog")).toBeNull();
    escape();
    expect(dialog.isConnected).toBe(false);
    fireEvent.click(view.getByRole("button", { name: "Discard" }));
    expect(fake.windowOps).toEqual(["close"]);
  });
});
