// Renders the screens of the auxiliary windows in Debian's Chromium, each at its window's own size, with the native
// bridge mocked: what must be visible fits, what must scroll scrolls in its own region, and the keys and window
// operations reach the bridge. Screenshots of every window go to --shots.
//   node e2e/screens.mjs --dist <built e2e page set> [--shots <directory for screenshots>]
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { check, dist, fakeShell, pageErrors, runChecks, shots } from "./script.mjs";
import { uncoveredProblems } from "./pointer.mjs";

// The page server's address and the browser, once the run has them.
let base;
let browser;

// One window: a fresh context at the window's size with its own answers; page errors fail the check.
async function open(path, [width, height], answers = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  await context.addInitScript(fakeShell, { label: "aux", answers });
  const page = await context.newPage();
  const errors = pageErrors(page);
  await page.goto(base + path);
  return { page, errors, context };
}

async function finish(name, { page, errors, context }) {
  check(errors.length === 0, `${name}: no page errors ${errors.join("; ")}`);
  const docScroll = await page.evaluate(() => document.scrollingElement.scrollHeight <= innerHeight);
  check(docScroll, `${name}: the document itself does not scroll`);
  const { count, problems } = await uncoveredProblems(page);
  check(
    problems.length === 0,
    `${name}: each of ${count} controls takes a click at its centre${problems.length ? ": " + problems.join("; ") : ""}`,
  );
  if (shots) {
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: join(shots, `${name}.png`) });
  }
  await context.close();
}

// The element's box lies wholly inside the window.
const inside = (page, selector) =>
  page.evaluate((s) => {
    const el = typeof s === "string" ? document.querySelector(s) : null;
    if (!el) return false;
    const r = el.getBoundingClientRect();
    return r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight + 0.5 && r.right <= innerWidth + 0.5 && r.height > 0;
  }, selector);
const calls = (page) => page.evaluate(() => window.__calls.map((c) => c.cmd));
const buttonBox = (page, name) => page.getByRole("button", { name, exact: true }).boundingBox();
const fits = async (page, name) => {
  const b = await buttonBox(page, name);
  const v = page.viewportSize();
  return b !== null && b.y >= 0 && b.y + b.height <= v.height && b.x >= 0 && b.x + b.width <= v.width;
};

const PROJECTS = [
  { remote_id: "p-1", name: "Website relaunch", org_name: "Acme" },
  { remote_id: "p-2", name: "Internal", org_name: "" },
];

await runChecks(async (session) => {
  ({ base, browser } = session);
  if (shots) await mkdir(shots, { recursive: true });

  // Idle prompt, 360 × 470, with all four answers shown.
  {
    const w = await open("/idle?idle_secs=754&reason=PROMPT", [360, 470], { cmd_get_projects: PROJECTS });
    const { page } = w;
    await page.getByText("You've been idle").waitFor({ timeout: 10000 });
    for (const name of ["I was working", "Resume timer", "Track on different project", "Stop timer"])
      check(await fits(page, name), `idle: "${name}" fits the window`);
    check(
      (await page.evaluate(() => document.activeElement?.textContent)) === "I was working",
      'idle: the focus is on "I was working"',
    );
    check((await page.getByTestId("idle-badge").textContent()) === "12min", "idle: the badge reads 12 min");
    if (shots) await page.screenshot({ path: join(shots, "idle.png") });
    await page.getByRole("button", { name: "Stop timer" }).hover();
    await page.mouse.down();
    await page.mouse.up();
    const afterButton = await calls(page);
    check(!afterButton.includes("window:start_dragging"), "idle: a press on a button does not drag");
    await page.getByText("You've been idle").hover();
    await page.mouse.down();
    await page.mouse.up();
    check((await calls(page)).includes("window:start_dragging"), "idle: a press on the title drags");
    check(
      (await calls(page)).slice(0, 2).join() === "cmd_idle_window_ready,cmd_get_projects",
      "idle: confirms, then asks for projects",
    );
    await finish("idle-stopping", w);
  }

  // Notes, 460 × 330.
  {
    const w = await open("/notes?project_id=p-1", [460, 330]);
    const { page } = w;
    await page.getByText("Add Work Notes").waitFor({ timeout: 10000 });
    check(
      (await page.evaluate(() => document.activeElement?.tagName)) === "TEXTAREA",
      "notes: the text area has the focus",
    );
    await page.keyboard.type("  Reviewed the release notes\n");
    check(await page.getByText("29/500").isVisible(), "notes: the counter counts the untrimmed text");
    check((await fits(page, "Add Note")) && (await fits(page, "Cancel")), "notes: both buttons fit the window");
    if (shots) await page.screenshot({ path: join(shots, "notes-typed.png") });
    await page.keyboard.press("Control+Enter");
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "window:close"));
    const sent = await page.evaluate(() => window.__calls.find((c) => c.cmd === "cmd_add_note"));
    check(
      JSON.stringify(sent.args) === '{"projectId":"p-1","content":"Reviewed the release notes"}',
      `notes: Ctrl+Enter sends ${JSON.stringify(sent.args)}`,
    );
    await finish("notes", w);
  }

  // Error report, 540 × 540.
  {
    const w = await open("/report-error", [540, 540]);
    const { page } = w;
    await page.getByText("Report an Error").waitFor({ timeout: 10000 });
    const area = await page.getByRole("textbox").boundingBox();
    check(area.height >= 120, `report: the text area is at least 120 px high (${area.height})`);
    check((await fits(page, "Send")) && (await fits(page, "Cancel")), "report: both buttons fit the window");
    await finish("report", w);
  }

  // Check for updates, 380 × 420, offering a newer version.
  {
    const w = await open("/check-updates", [380, 420], {
      cmd_check_for_updates: { currentVersion: "1.0.33", updateAvailable: true, newVersion: "1.0.34" },
    });
    const { page } = w;
    await page.getByText("A new version is available").waitFor({ timeout: 10000 });
    check(
      await page.getByText("Kelvaro 1.0.34 is available (you have 1.0.33).").isVisible(),
      "updates: names the offered and the running version",
    );
    const later = await buttonBox(page, "Later");
    const install = await buttonBox(page, "Download & Install");
    check(
      install.width / later.width > 1.9 && install.width / later.width < 2.1,
      `updates: the install button takes two shares (${later.width} / ${install.width})`,
    );
    check(await fits(page, "Download & Install"), "updates: the buttons fit the window");
    await page.keyboard.press("Escape");
    check((await calls(page)).includes("window:close"), "updates: Escape closes the window");
    await finish("updates", w);
  }

  // About, 420 × 560: the real list, then a long one that scrolls inside its region.
  {
    const w = await open("/about?version=1.0.33", [420, 560]);
    const { page } = w;
    await page.getByText(/^Open-source libraries \(\d+\)$/).waitFor({ timeout: 10000 });
    const real = await page.evaluate(() => fetch("/licenses.json").then((r) => r.json()));
    check(
      real.backend.length > 0 && real.frontend.some((e) => e.name === "preact"),
      `about: the built list has both groups (${real.backend.length} + ${real.frontend.length})`,
    );
    check(await inside(page, "footer"), "about: the footer is in the window");
    await finish("about", w);
  }
  {
    const entries = (n, prefix) =>
      Array.from({ length: n }, (_, i) => ({
        name: `${prefix}-${String(i).padStart(3, "0")}`,
        version: i % 7 ? "1.2.3" : "",
        license: i % 5 ? "MIT OR Apache-2.0" : "see source",
      }));
    const backend = entries(714, "crate");
    backend[0].name = "an-exceptionally-long-package-name-that-cannot-fit-in-the-row-at-all";
    backend[1] = {
      name: "glib2.0",
      version: "2.74.6",
      license:
        "LGPL-2.1-or-later AND LGPL-2.0-or-later AND GPL-2.0-or-later WITH Bison-exception-2.2 AND Unicode-DFS-2016 AND MIT",
    };
    const w = await open("/about?version=1.0.33", [420, 560]);
    const { page, context } = w;
    await context.route("**/licenses.json", (route) =>
      route.fulfill({
        contentType: "application/json",
        body: JSON.stringify({ backend, frontend: entries(8, "page") }),
      }),
    );
    await page.reload();
    await page.getByText("Open-source libraries (722)").waitFor({ timeout: 10000 });
    const got = await page.evaluate(() => {
      const region = document.querySelector("section");
      const first = region.querySelector("li");
      const [name, licence] = first.children;
      return {
        scrolls: region.scrollHeight > region.clientHeight && getComputedStyle(region).overflowY === "auto",
        cut: name.scrollWidth > name.clientWidth && getComputedStyle(name).textOverflow === "ellipsis",
        licenceWhole: licence.scrollWidth <= licence.clientWidth,
        // A licence longer than the row wraps beside its package's name instead of pushing it out.
        longShown: (() => {
          const [n, l] = region.querySelectorAll("li")[1].children;
          return (
            n.getBoundingClientRect().width >= 40 && n.scrollWidth <= n.clientWidth && l.scrollWidth <= l.clientWidth
          );
        })(),
        noSideways: region.scrollWidth <= region.clientWidth,
      };
    });
    check(got.scrolls, "about: 722 entries scroll inside the licence region");
    check(got.cut && got.licenceWhole, "about: a long name is cut with an ellipsis, the licence stays whole");
    check(
      got.longShown && got.noSideways,
      `about: a long licence wraps and its package's name shows, no sideways scrolling (${JSON.stringify(got)})`,
    );
    await page.locator("section").evaluate((s) => (s.scrollTop = s.scrollHeight));
    check(
      (await inside(page, "header")) && (await inside(page, "footer")),
      "about: header and footer stay in place while the list scrolls",
    );
    if (shots) await page.screenshot({ path: join(shots, "about-long.png") });
    await context.close();
  }

  // Preferences, 540 × 530, each tab.
  {
    const w = await open("/preferences?os=other", [540, 530], {
      cmd_get_client_prefs: {
        autostart_enabled: true,
        privacy_accepted_version: 1,
        always_on_top: false,
        notify_on_screenshot: true,
        notify_sound: true,
        notify_on_timer_toggle: true,
        dock_icon_mode: "dock_and_menu_bar",
        reminders: {
          enabled: true,
          from_minutes: 540,
          to_minutes: 1020,
          days: [false, true, true, true, true, true, false],
          idle_threshold_minutes: 30,
        },
        compact_mode: false,
      },
      cmd_get_data_collection_status: {
        screenshots: true,
        activity: true,
        apps: true,
        urls: true,
        full_url: false,
        network_info: true,
      },
      cmd_autostart_is_enabled: true,
    });
    const { page } = w;
    await page.getByLabel("Remind me to track time").waitFor({ timeout: 10000 });
    check((await page.getByLabel("Remind from").inputValue()) === "09:00", "preferences: the from field shows 09:00");
    check((await page.getByText("Show icon in:").count()) === 0, "preferences: no icon row outside macOS");
    await page.getByLabel("Always on top").click();
    const patch = await page.evaluate(() =>
      JSON.stringify(window.__calls.find((c) => c.cmd === "cmd_set_ui_prefs").args),
    );
    check(
      patch ===
        '{"patch":{"always_on_top":true,"notify_on_screenshot":true,"notify_sound":true,"notify_on_timer_toggle":true,"dock_icon_mode":"dock_and_menu_bar","reminders":{"enabled":true,"from_minutes":540,"to_minutes":1020,"days":[false,true,true,true,true,true,false],"idle_threshold_minutes":30}}}',
      `preferences: a click saves the complete record ${patch}`,
    );
    if (shots) await page.screenshot({ path: join(shots, "preferences-general.png") });
    const general = await uncoveredProblems(page);
    check(
      general.problems.length === 0,
      `preferences: each of ${general.count} controls of the first tab takes a click at its centre ${general.problems.join("; ")}`,
    );
    await page.getByRole("tab", { name: /Data Collection/ }).click();
    await page.getByText(/to tell office work from remote/).waitFor({ timeout: 5000 });
    if (shots) await page.screenshot({ path: join(shots, "preferences-data.png") });
    const data = await uncoveredProblems(page);
    check(
      data.problems.length === 0,
      `preferences: each of ${data.count} controls of the data tab takes a click at its centre ${data.problems.join("; ")}`,
    );
    await page.getByRole("tab", { name: /Automations/ }).click();
    const startup = page.getByLabel("Launch Kelvaro on startup");
    await startup.waitFor({ timeout: 5000 });
    // The tab shows the box disabled until the answer comes, in a render after its first one: wait for it.
    for (const end = Date.now() + 5000; !(await startup.isChecked()) && Date.now() < end;)
      await page.waitForTimeout(50);
    check(await startup.isChecked(), "preferences: start at login shows the backend's answer");
    await finish("preferences", w);
  }

  // Privacy, 560 × 640 and in a smaller window: the notice scrolls, header and buttons stay.
  for (const [name, size] of [
    ["privacy", [560, 640]],
    ["privacy-small", [480, 420]],
  ]) {
    const w = await open("/privacy", size);
    const { page } = w;
    await page.getByText("Privacy Policy", { exact: true }).waitFor({ timeout: 10000 });
    const scrolls = await page.evaluate(() => {
      const main = document.querySelector("main");
      return main.scrollHeight > main.clientHeight && getComputedStyle(main).overflowY === "auto";
    });
    check(scrolls, `${name}: the notice scrolls in its own region`);
    check(
      (await fits(page, "Decline & Quit")) && (await fits(page, "Agree & Continue")) && (await inside(page, "header")),
      `${name}: header and both buttons stay in the window`,
    );
    await page.keyboard.press("Escape");
    check((await calls(page)).length === 0, `${name}: Escape does nothing`);
    await finish(name, w);
  }
});
