import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AboutScreen, copyrightYears, licenseList } from "../screens/about/AboutScreen";
import { openAt } from "./pendingBridge";

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.useRealTimers();
  openAt("/");
});

const FILE = {
  backend: [
    { name: "zlib", version: "", license: "see source" },
    { name: "boost", version: "1.81.0", license: "BSL-1.0" },
  ],
  frontend: [{ name: "react", version: "19.3.1", license: "MIT" }],
};

describe("About helpers", () => {
  it.each([
    [2025, "2025"],
    [2027, "2025–2027"],
  ])("in %i the years read %s", (year, text) => expect(copyrightYears(year)).toBe(text));

  it.each([
    ["both groups, backend first, in file order", FILE, ["zlib", "boost", "react"]],
    ["no page group", { backend: FILE.backend }, ["zlib", "boost"]],
    ["no object", [1, 2], []],
    ["entries of the wrong shape", { backend: [{ name: "x" }, null], frontend: "react" }, []],
  ])("%s", (_, file, names) => expect(licenseList(file).map((e) => e.name)).toEqual(names));
});

// A fetch that answers when the test releases it: with a body, or by failing (the request, or reading the body).
function answer(body: () => Promise<unknown>, requestFails = false) {
  let release!: () => void;
  const gate = new Promise<void>((r) => (release = r));
  vi.stubGlobal(
    "fetch",
    vi.fn(() => gate.then(() => (requestFails ? Promise.reject(new TypeError("Failed to fetch")) : { json: body }))),
  );
  return release;
}

// The list is set once the reply's body is read, a few promise steps after the release.
const settled = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });

describe("AboutScreen", () => {
  it("shows the version, Loading… and then the counted list", async () => {
    openAt("/about?version=1.0.33");
    const release = answer(() => Promise.resolve(FILE));
    const view = render(<AboutScreen />);
    expect(view.getByText("Version 1.0.33")).toBeTruthy();
    expect(view.getByText("Loading…")).toBeTruthy();
    expect(view.getByRole("heading", { level: 2 }).textContent).toBe("Open-source libraries");
    await act(async () => release());
    await settled();
    expect(fetch).toHaveBeenCalledWith("/licenses.json");
    expect(view.getByRole("heading", { level: 2 }).textContent).toBe("Open-source libraries (3)");
    expect(view.getAllByRole("listitem").map((li) => [...li.children].map((c) => c.textContent))).toEqual([
      ["zlib", "see source"],
      ["boost 1.81.0", "BSL-1.0"],
      ["react 19.3.1", "MIT"],
    ]);
  });

  it.each([
    ["a failed request", true],
    ["a reply that is no JSON", false],
  ])("after %s shows an empty list under the plain heading", async (_, requestFails) => {
    openAt("/about");
    const release = answer(() => Promise.reject(new SyntaxError("Unexpected token")), requestFails);
    const view = render(<AboutScreen />);
    await act(async () => release());
    await settled();
    expect(view.getByText("Version")).toBeTruthy();
    expect(view.queryByText("Loading…")).toBeNull();
    expect(view.getByRole("heading", { level: 2 }).textContent).toBe("Open-source libraries");
    expect(view.queryAllByRole("listitem")).toEqual([]);
  });

  it("the footer's years follow the clock", () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date(2027, 5, 1));
    answer(() => new Promise(() => {}));
    const view = render(<AboutScreen />);
    expect(view.getByText(/^©/).textContent).toMatch(/^© 2025–2027 \S/);
  });
});
