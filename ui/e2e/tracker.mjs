// Renders the real main-window page in Debian's Chromium with a scripted native bridge: sign-in, the tracker stopped,
// running and on break, the compact layout at 320 × 132 and the full layout in small windows. Each screen is checked
// through computed styles and layout sizes; screenshots are kept for people, not compared.
//   node e2e/tracker.mjs --dist <built page set> [--shots <directory for screenshots>] [--part screens|sweep]
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { argument, check, dist, fakeShell, pageErrors, runChecks, shots } from "./script.mjs";
import { drawnMasks } from "./serve.mjs";
import { apart, press, uncoveredProblems } from "./pointer.mjs";

// "screens" (sign-in, the states, the pointer flows) or "sweep" (every control of every state at every size); both
// by default.
const part = argument("--part", "all");
const want = (p) => part === "all" || part === p;

const USER = { remote_id: "u-1", name: "Demo Member", avatar: "", email: "demo@kelvaro.test" };
const PROJECTS = [
  { remote_id: "p-a", name: "Website relaunch", org_name: "Demo Org", org_id: "org-1" },
  { remote_id: "p-b", name: "Support", org_name: "Demo Org", org_id: "org-1" },
];
const SIGNED_IN = {
  cmd_get_current_user: USER,
  cmd_get_projects: PROJECTS,
  cmd_get_today_secs: 3725,
  cmd_get_timer_state: { is_running: false, project_id: null, on_break: false },
  cmd_get_client_prefs: {
    compact_mode: false,
    notify_on_screenshot: true,
    notify_sound: true,
    notify_on_timer_toggle: true,
  },
  cmd_get_online_status: true,
};

// The page server's address and the browser, once the run has them.
let base;
let browser;

async function open(answers, viewport) {
  const context = await browser.newContext({ viewport });
  await context.addInitScript(fakeShell, { label: "main", answers });
  const page = await context.newPage();
  const errors = pageErrors(page);
  await page.goto(`${base}/index.html`);
  return { page, context, errors };
}

async function shot(page, name) {
  if (!shots) return;
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => {})),
    ),
  );
  await page.screenshot({ path: join(shots, `${name}.png`) });
}

// The icons of a state: every mask loads, drawn at three times the size shown at least, so a 3x screen gets a sharp
// icon; the usual states draw no SVG at all, so the web process of the main window never loads its vector-graphics
// engine (the break's ring is the one drawing that needs it).
async function checkIcons(page, state, { svg = false } = {}) {
  const masks = await drawnMasks(page);
  check(
    masks.length > 0 && masks.every((m) => m.width > 0 && m.width >= 3 * m.shown),
    `${state}: the icons' masks load ${JSON.stringify(masks)}`,
  );
  if (!svg) check((await page.locator("svg").count()) === 0, `${state}: no SVG on the page`);
}

// Computed style of the first element matching `selector`, with its layout box.
const style = (page, selector, props) =>
  page.evaluate(
    ([sel, names]) => {
      const el = document.querySelector(sel);
      if (!el) return null;
      const cs = getComputedStyle(el);
      const out = { width: el.getBoundingClientRect().width, height: el.getBoundingClientRect().height };
      for (const n of names) out[n] = cs.getPropertyValue(n);
      return out;
    },
    [selector, props],
  );

const noPageScroll = (page) =>
  page.evaluate(() => {
    const d = document.scrollingElement;
    return getComputedStyle(document.documentElement).overflow === "hidden" && d.scrollTop === 0;
  });

await runChecks(async (session) => {
  ({ base, browser } = session);
  if (shots) await mkdir(shots, { recursive: true });
  if (want("screens")) {
    // Sign-in: the form, a local refusal, then a sign-in that shows the tracker.
    {
      const { page, context, errors } = await open(
        { ...SIGNED_IN, cmd_get_current_user: null, cmd_login: USER },
        { width: 410, height: 580 },
      );
      const email = page.getByPlaceholder("Email");
      await email.waitFor({ timeout: 10000 });
      check(await email.evaluate((e) => e === document.activeElement), "sign-in: the e-mail field has the focus");
      const field = await style(page, "input[type=email]", [
        "border-top-left-radius",
        "font-size",
        "border-top-color",
        "padding-left",
      ]);
      check(
        parseFloat(field["border-top-left-radius"]) > 1000,
        `sign-in: fields are pills (${field["border-top-left-radius"]})`,
      );
      check(
        field["font-size"] === "14px" && field["padding-left"] === "20px",
        `sign-in: field text 14 px, 20 px padding (${field["font-size"]}, ${field["padding-left"]})`,
      );
      const column = await page.evaluate(
        () => document.querySelector("form").parentElement.getBoundingClientRect().width,
      );
      check(column === 320, `sign-in: the column is 320 px wide (${column})`);
      const submit = await style(page, "button[type=submit]", [
        "background-color",
        "color",
        "font-weight",
        "box-shadow",
      ]);
      check(
        submit["background-color"] === "rgb(0, 107, 208)" && submit.color === "rgb(255, 255, 255)",
        `sign-in: submit blue with white text (${submit["background-color"]})`,
      );
      check(submit["box-shadow"].includes("rgba(0, 107, 208, 0.3)"), "sign-in: submit glow");
      const brand = await page
        .getByText("Kelvaro", { exact: true })
        .evaluate((e) => [getComputedStyle(e).color, getComputedStyle(e).fontSize]);
      check(brand[0] === "rgb(6, 37, 135)" && brand[1] === "20px", `sign-in: product word #062587 at 20 px (${brand})`);
      await email.fill("demo@kelvaro");
      await page.getByPlaceholder("Password").fill("demo-password");
      await press(page, page.getByRole("button", { name: "Sign in" }), "Sign in");
      const alert = page.getByRole("alert");
      await alert.waitFor({ timeout: 5000 });
      // The theme token as the browser resolves it, against the message's colour.
      const [alertColour, token] = await alert.evaluate((e) => {
        const probe = document.createElement("span");
        probe.style.color = "var(--color-error-text)";
        document.body.append(probe);
        const want = getComputedStyle(probe).color;
        probe.remove();
        return [getComputedStyle(e).color, want];
      });
      check(alertColour === token && token !== "", `sign-in: the message in the error token (${alertColour})`);
      check((await alert.textContent()) === "Please enter a valid email address", "sign-in: the e-mail message");
      check((await page.locator("svg").count()) === 0, "sign-in: no SVG on the page");
      await shot(page, "sign-in");
      await email.fill("demo@kelvaro.test");
      await press(page, page.getByRole("button", { name: "Sign in" }), "Sign in");
      await page.getByRole("button", { name: "Account menu" }).waitFor({ timeout: 5000 });
      const login = await page.evaluate(() => window.__calls.filter((c) => c.cmd === "cmd_login").map((c) => c.args));
      check(
        JSON.stringify(login) === '[{"email":"demo@kelvaro.test","password":"demo-password"}]',
        `sign-in: one cmd_login ${JSON.stringify(login)}`,
      );
      check(errors.length === 0, `sign-in: no page errors ${errors.join("; ")}`);
      await context.close();
    }

    // The tracker, stopped, then running, then on break, in the normal window.
    {
      const { page, context, errors } = await open(SIGNED_IN, { width: 410, height: 580 });
      const timer = page.getByRole("timer");
      await timer.waitFor({ timeout: 10000 });
      check(
        (await timer.textContent()) === "01:02:05",
        `stopped: the clock shows today's total (${await timer.textContent()})`,
      );
      const clock = await style(page, ".tracker-clock", ["font-size", "font-family", "letter-spacing"]);
      check(
        clock.width === 300 && clock["font-size"] === "56px",
        `stopped: clock 300 px wide, 56 px text (${clock.width}, ${clock["font-size"]})`,
      );
      check(/monospace/.test(clock["font-family"]), "stopped: the clock is monospaced");
      const colon = await page.evaluate(
        () => getComputedStyle(document.querySelector(".tracker-clock > span:nth-child(2) > span")).color,
      );
      check(colon === "rgb(0, 105, 203)", `stopped: colons #0069cb (${colon})`);
      const discs = await page.evaluate(() =>
        [".tracker-clock-outer", ".tracker-clock-inner"].map(
          (s) => document.querySelector(s).getBoundingClientRect().width,
        ),
      );
      check(discs[0] === 180 && discs[1] === 140, `stopped: discs 180 and 140 px (${discs})`);
      const start = await style(page, "button[aria-label='Start timer']", [
        "background-color",
        "border-top-left-radius",
      ]);
      check(
        start.width === 54 && start.height === 54 && start["background-color"] === "rgb(0, 107, 208)",
        `stopped: Start 54 px blue (${start.width}, ${start["background-color"]})`,
      );
      const select = await style(page, "select", ["border-top-color", "font-size"]);
      check(select.height === 35 && select["font-size"] === "14px", `stopped: picker 35 px high (${select.height})`);
      const label = await page
        .getByText("Current project", { exact: true })
        .evaluate((e) => getComputedStyle(e).display);
      check(label !== "none", "stopped: the project caption shows in a normal window");
      const status = await page.locator("[data-status]").textContent();
      check(status === "Up to date", `stopped: status line "${status}"`);
      const header = await style(page, ".tracker-header", ["padding-top"]);
      check(header["padding-top"] === "16px", `stopped: header padding 16 px (${header["padding-top"]})`);
      check(await noPageScroll(page), "stopped: the page does not scroll");
      await checkIcons(page, "stopped");
      await shot(page, "tracker-stopped");

      await page.evaluate(() =>
        window.__emit("timer-tick", {
          total_secs: 3725,
          is_running: true,
          project_id: "p-a",
          on_break: false,
          break_secs: 0,
        }),
      );
      await page.getByRole("button", { name: "Take a break" }).waitFor({ timeout: 5000 });
      // The clock moves on its own between ticks, at most one second ahead.
      await page.waitForFunction(() => document.querySelector("[role=timer]").textContent === "01:02:06", null, {
        timeout: 5000,
      });
      check(true, "running: the clock moves between ticks");
      const stop = await style(page, "button[aria-label='Stop timer']", ["background-color"]);
      check(
        stop.width === 54 && stop["background-color"] === "rgb(223, 52, 40)",
        `running: Stop 54 px red (${stop.width}, ${stop["background-color"]})`,
      );
      const side = await style(page, "button[aria-label='Take a break']", ["background-color", "border-top-color"]);
      check(
        side.width === 46 && side["border-top-color"] === "rgb(229, 231, 235)",
        `running: round side buttons 46 px (${side.width})`,
      );
      check(await page.locator("select").isDisabled(), "running: the picker is locked");
      const tray = await page.evaluate(() =>
        window.__calls.filter((c) => c.cmd === "cmd_update_tray_status").map((c) => c.args),
      );
      check(
        JSON.stringify(tray[0]) === '{"isRunning":true,"timeStr":"01:02:05"}',
        `running: the tray follows ${JSON.stringify(tray)}`,
      );
      await checkIcons(page, "running");
      await shot(page, "tracker-running");

      await page.evaluate(() =>
        window.__emit("timer-tick", {
          total_secs: 3725,
          is_running: false,
          project_id: "p-a",
          on_break: true,
          break_secs: 600,
        }),
      );
      await page.locator(".tracker-break-ring").waitFor({ timeout: 5000 });
      await page.evaluate(() =>
        window.__emit("timer-tick", {
          total_secs: 3725,
          is_running: false,
          project_id: "p-a",
          on_break: true,
          break_secs: 450,
        }),
      );
      const ring = await style(page, ".tracker-break-ring", []);
      check(ring.width === 200 && ring.height === 200, `break: ring 200 px (${ring.width})`);
      const arc = await style(page, "[data-break-arc]", ["stroke", "transition-duration"]);
      check(
        arc.stroke === "rgb(4, 131, 92)" && arc["transition-duration"] === "0.95s",
        `break: arc #04835c over 0.95 s (${arc.stroke}, ${arc["transition-duration"]})`,
      );
      const left = await style(page, ".tracker-break-time", ["font-size"]);
      check(left["font-size"] === "40px", `break: time left at 40 px (${left["font-size"]})`);
      check((await page.locator(".tracker-break-time").textContent()) === "07:30", "break: 07:30 remaining");
      // The pill fades into its break colour: read it once no transition is running on it.
      await page
        .waitForFunction(
          (sel) => {
            const el = document.querySelector(sel);
            return el && el.getAnimations().length === 0;
          },
          "button[aria-label='Stop timer']",
          { timeout: 5000 },
        )
        .catch(() => {});
      const pill = await style(page, "button[aria-label='Stop timer']", ["background-color"]);
      check(
        pill.height === 55 && pill.width >= 168 && pill["background-color"] === "rgb(15, 23, 42)",
        `break: dark Stop pill (${pill.width} × ${pill.height}, ${pill["background-color"]})`,
      );
      check((await page.getByText(/^Today /).textContent()) === "Today 1:02", "break: today's total under the ring");
      await checkIcons(page, "break", { svg: true });
      await shot(page, "tracker-break");
      check(errors.length === 0, `tracker: no page errors ${errors.join("; ")}`);
      await context.close();
    }

    // Compact: the backend has made the window 320 × 132.
    {
      const answers = { ...SIGNED_IN, cmd_get_client_prefs: { ...SIGNED_IN.cmd_get_client_prefs, compact_mode: true } };
      const { page, context, errors } = await open(answers, { width: 320, height: 132 });
      const layout = page.locator("[data-compact]");
      await layout.waitFor({ timeout: 10000 });
      await page.evaluate(() =>
        window.__emit("timer-tick", {
          total_secs: 3725,
          is_running: true,
          project_id: "p-a",
          on_break: false,
          break_secs: 0,
        }),
      );
      await page.evaluate(() => window.__emit("activity-tick", { percent: 87 }));
      await page.getByTitle("Activity").waitFor({ timeout: 5000 });
      const box = await style(page, "[data-compact]", ["padding-top", "padding-left"]);
      check(box.width === 320 && box.height === 132, `compact: fills 320 × 132 (${box.width} × ${box.height})`);
      check(box["padding-top"] === "10px" && box["padding-left"] === "14px", "compact: 10 × 14 px padding");
      const clock = await style(page, "[data-compact] [role=timer]", ["font-size"]);
      check(clock["font-size"] === "33px", `compact: clock 33 px (${clock["font-size"]})`);
      const stop = await style(page, "[data-compact] button[title=Stop]", ["background-color"]);
      check(
        stop.width === 40 && stop["background-color"] === "rgb(223, 52, 40)",
        `compact: 40 px red Stop (${stop.width})`,
      );
      const brk = await style(page, "[data-compact] button[title='Take a break']", []);
      check(brk.width === 36, `compact: 36 px break button (${brk.width})`);
      check(
        (await page.locator(".tracker-clock, .tracker-footer, select").count()) === 0,
        "compact: none of the full layout's parts",
      );
      const fits = await page.evaluate(() =>
        [...document.querySelectorAll("[data-compact] *")].every((e) => e.getBoundingClientRect().bottom <= 132.5),
      );
      check(fits, "compact: everything fits in 132 px");
      check(await noPageScroll(page), "compact: the page does not scroll");
      await checkIcons(page, "compact");
      await shot(page, "compact-running");
      check(errors.length === 0, `compact: no page errors ${errors.join("; ")}`);
      await context.close();
    }

    // Small windows: the full layout tightens at 480 px of height and drops its header, picker and footer at 400 px.
    for (const [w, h, want] of [
      [410, 481, { header: true, caption: true, project: true, clockFont: "56px", clockWidth: 300 }],
      [410, 480, { header: true, caption: false, project: true, clockFont: "40px", clockWidth: 260 }],
      [300, 300, { header: false, caption: false, project: false, clockFont: "36px", clockWidth: 248 }],
    ]) {
      const { page, context } = await open(SIGNED_IN, { width: w, height: h });
      await page.getByRole("timer").waitFor({ timeout: 10000 });
      const got = await page.evaluate(() => {
        const shown = (s) => {
          const e = document.querySelector(s);
          return !!e && getComputedStyle(e).display !== "none";
        };
        const clock = document.querySelector(".tracker-clock");
        const start = document.querySelector("button[aria-label='Start timer']").getBoundingClientRect();
        return {
          header: shown(".tracker-header"),
          footer: shown(".tracker-footer"),
          project: shown(".tracker-project"),
          caption: shown(".tracker-project > span"),
          clockFont: getComputedStyle(clock).fontSize,
          clockWidth: clock.getBoundingClientRect().width,
          startVisible: start.bottom <= window.innerHeight && start.top >= 0,
        };
      });
      const label = `${w} × ${h}`;
      check(
        got.header === want.header && got.footer === want.header,
        `${label}: header and footer ${want.header ? "shown" : "hidden"}`,
      );
      check(
        got.project === want.project && got.caption === want.caption,
        `${label}: project region ${got.project}, caption ${got.caption}`,
      );
      check(
        got.clockFont === want.clockFont && got.clockWidth === want.clockWidth,
        `${label}: clock ${got.clockWidth} px wide, ${got.clockFont}`,
      );
      check(got.startVisible, `${label}: the controls stay in the window`);
      check(await noPageScroll(page), `${label}: the page does not scroll`);
      if (w === 300) await shot(page, "tracker-300x300");
      await context.close();
    }

    // With the mouse, as a member: pick a project, then Space starts (the focus moved to Start); Stop, the break and
    // note buttons, the compact toggle, Retry, the account menu and the dialogs' buttons each take a click at their
    // centre, and a dialog holds the keyboard.
    {
      const { page, context, errors } = await open(SIGNED_IN, { width: 410, height: 580 });
      const calls = (cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
      const picker = page.getByRole("combobox", { name: "Current project" });
      await picker.waitFor({ timeout: 10000 });
      await press(page, picker, "the project picker");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Enter");
      const picked = await calls("cmd_set_preference");
      check(
        JSON.stringify(picked) === '[{"key":"last_project_id","value":"p-b"}]',
        `pointer: the picker opens under the pointer and takes a pick ${JSON.stringify(picked)}`,
      );
      // The view moves the focus in a task after the pick's own: wait for it rather than race it.
      await page
        .waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Start timer", null, {
          timeout: 5000,
        })
        .catch(() => {});
      const focused = await page.evaluate(() => document.activeElement?.getAttribute("aria-label"));
      check(focused === "Start timer", `pointer: after a pick the focus is on Start (${focused})`);
      await page.keyboard.press("Space");
      const started = await calls("start_worker_timer");
      check(
        JSON.stringify(started) === '[{"projectId":"p-b"}]',
        `pointer: Space after the pick starts the picked project ${JSON.stringify(started)}`,
      );

      await page.evaluate(() =>
        window.__emit("timer-tick", {
          total_secs: 10,
          is_running: true,
          project_id: "p-b",
          on_break: false,
          break_secs: 0,
        }),
      );
      for (const [label, cmd] of [
        ["Take a break", "break_worker_timer"],
        ["Add work note", "cmd_open_notes_window"],
        ["Stop timer", "stop_worker_timer"],
      ]) {
        await press(page, page.getByRole("button", { name: label, exact: true }), label);
        check((await calls(cmd)).length === 1, `pointer: "${label}" takes a click at its centre`);
      }

      // "Sign out?" over a running session: Space and Escape behind it stop nothing; Tab stays inside; it says what
      // signing out ends.
      await press(page, page.getByRole("button", { name: "Account menu" }), "Account menu");
      await press(page, page.getByRole("menuitem", { name: "Sign out" }), "Sign out (menu)");
      const dialog = page.getByRole("dialog");
      await dialog.waitFor({ timeout: 5000 });
      check(
        (await dialog.textContent()).includes("Your timer is running; signing out stops it."),
        "dialog: Sign out? says the session will stop",
      );
      const inDialog = () => page.evaluate(() => !!document.activeElement?.closest("[role=dialog]"));
      check(await inDialog(), "dialog: the focus is inside the dialog");
      const before = (await calls("stop_worker_timer")).length;
      // Focus lost to the page behind (as after a click elsewhere): a key there does nothing and brings it back.
      await page.evaluate(() => document.activeElement.blur());
      await page.keyboard.press("Space");
      for (let i = 0; i < 4; i++) await page.keyboard.press("Tab");
      check(await inDialog(), "dialog: Tab stays inside the dialog");
      check((await calls("stop_worker_timer")).length === before, "dialog: Space behind Sign out? stops nothing");
      await page.keyboard.press("Escape");
      check((await page.getByRole("dialog").count()) === 0, "dialog: Escape closes it");
      await press(page, page.getByRole("button", { name: "Account menu" }), "Account menu");
      await press(page, page.getByRole("menuitem", { name: "Sign out" }), "Sign out (menu)");
      await press(page, page.getByRole("button", { name: "Cancel" }), "Cancel");
      check((await page.getByRole("dialog").count()) === 0, "pointer: Cancel closes Sign out?");

      // A refusal: Enter presses its only button.
      await page.evaluate(() => window.__emit("tracking-stopped-by-policy", "DAILY_LIMIT_REACHED"));
      await page.getByRole("dialog").waitFor({ timeout: 5000 });
      await page.keyboard.press("Enter");
      check((await page.getByRole("dialog").count()) === 0, "dialog: Enter presses the refusal's Got it");
      await page.evaluate(() => window.__emit("tracking-stopped-by-policy", "NOT_ALLOWED"));
      await press(page, page.getByRole("button", { name: "Got it" }), "Got it");
      check((await page.getByRole("dialog").count()) === 0, "pointer: Got it closes the refusal");

      await press(page, page.getByRole("button", { name: "Compact mode" }), "Compact mode");
      check(
        JSON.stringify(await calls("cmd_set_compact_mode")) === '[{"compact":true}]',
        "pointer: the compact toggle takes a click",
      );
      check(errors.length === 0, `pointer: no page errors ${errors.join("; ")}`);
      await context.close();
    }

    // Retry of the empty list and of a failed load: reachable with the pointer.
    for (const [name, answers] of [
      ["no projects", { ...SIGNED_IN, cmd_get_projects: [] }],
      ["failed load", { ...SIGNED_IN, cmd_get_projects: { __reject: "database is locked" } }],
    ]) {
      const { page, context } = await open(answers, { width: 410, height: 580 });
      const retry = page.getByRole("button", { name: "Retry" });
      await retry.waitFor({ timeout: 10000 });
      const loads = () => page.evaluate(() => window.__calls.filter((c) => c.cmd === "cmd_get_projects").length);
      const n = await loads();
      await press(page, retry, `Retry (${name})`);
      await page.waitForFunction((k) => window.__calls.filter((c) => c.cmd === "cmd_get_projects").length > k, n, {
        timeout: 5000,
      });
      check(true, `pointer: Retry with ${name} loads again`);
      await context.close();
    }
  }
  if (want("sweep")) {
    // Every control of every state takes a click at its centre, at every window size the main window can have.
    const FULL_SIZES = [
      [410, 580],
      [410, 480],
      [410, 400],
      [410, 360],
      [410, 300],
      [300, 300],
    ];
    const tick = (over) => ({
      total_secs: 3725,
      is_running: true,
      project_id: "p-a",
      on_break: false,
      break_secs: 0,
      ...over,
    });
    const STATES = [
      { name: "stopped" },
      { name: "running", answers: { cmd_get_require_notes: true }, emit: [["timer-tick", tick()]] },
      { name: "break", emit: [["timer-tick", tick({ is_running: false, on_break: true, break_secs: 450 })]] },
      { name: "no-projects", answers: { cmd_get_projects: [] } },
      { name: "load-failed", answers: { cmd_get_projects: { __reject: "database is locked" } } },
      {
        name: "account-menu",
        then: (page) => press(page, page.getByRole("button", { name: "Account menu" }), "Account menu"),
      },
      {
        name: "sign-out",
        then: async (page) => {
          await press(page, page.getByRole("button", { name: "Account menu" }), "Account menu");
          await press(page, page.getByRole("menuitem", { name: "Sign out" }), "Sign out (menu)");
        },
      },
      { name: "refusal", emit: [["tracking-policy-refused", { reason: "SERVER_TRACKING_LIMIT_REACHED" }]] },
      {
        name: "idle-lock",
        emit: [
          ["timer-tick", tick()],
          ["idle-active", true],
        ],
      },
      { name: "banner-stopped", emit: [["listener-died", null]] },
      { name: "banner-restart", emit: [["accessibility-needs-restart", null]] },
      { name: "banner-screen-recording", emit: [["screen-recording-needs-restart", null]] },
      { name: "update-offer", emit: [["update-available", "1.0.34"]] },
      {
        name: "update-installing",
        answers: { cmd_download_and_install: { __pending: true } },
        emit: [
          ["update-available", "1.0.34"],
          ["update-progress", { downloaded: 40, total: 100 }],
        ],
        then: (page) => press(page, page.getByRole("button", { name: "Update now" }), "Update now"),
      },
      {
        name: "update-failed",
        answers: { cmd_download_and_install: { __reject: "the signature does not match" } },
        emit: [["update-available", "1.0.34"]],
        then: (page) => press(page, page.getByRole("button", { name: "Update now" }), "Update now"),
      },
      {
        name: "both-banners",
        emit: [
          ["listener-died", null],
          ["update-available", "1.0.34"],
        ],
      },
      { name: "close-dialog", emit: [["close-requested-with-unsynced", { unsynced_count: 3, timer_running: true }]] },
      {
        name: "permissions",
        emit: [
          ["accessibility-required", null],
          ["screen-recording-required", null],
        ],
      },
    ];
    const SHOT_STATES = new Set([
      "stopped",
      "running",
      "break",
      "idle-lock",
      "banner-stopped",
      "banner-restart",
      "update-offer",
      "update-installing",
      "update-failed",
      "both-banners",
    ]);
    for (const state of STATES) {
      const { page, context, errors } = await open({ ...SIGNED_IN, ...state.answers }, { width: 410, height: 580 });
      await page
        .getByRole("timer")
        .or(page.getByRole("button", { name: "Retry" }))
        .first()
        .waitFor({ timeout: 10000 });
      for (const [event, payload] of state.emit ?? [])
        await page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]);
      if (state.then) await state.then(page);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      for (const [w, h] of FULL_SIZES) {
        await page.setViewportSize({ width: w, height: h });
        await page.evaluate(() =>
          Promise.all(
            document
              .getAnimations()
              .filter((a) => a.effect?.getTiming().iterations !== Infinity)
              .map((a) => a.finished.catch(() => {})),
          ),
        );
        const { count, problems } = await uncoveredProblems(page);
        check(
          problems.length === 0,
          `hit test ${state.name} ${w} × ${h}: ${count} controls${problems.length ? ": " + problems.join("; ") : ""}`,
        );
        // The view's rows keep apart: the panel of project, clock and controls lies clear of the header, the footer
        // and both banners.
        const rows = [];
        for (const other of [".tracker-header", ".tracker-footer", "[role=alert]", "[data-update-banner]"]) {
          const shown = await page.evaluate((s) => {
            const e = document.querySelector(s);
            return !!e && getComputedStyle(e).display !== "none" && e.getBoundingClientRect().height > 0;
          }, other);
          if (shown && (await page.locator(".tracker-panel").count()))
            rows.push(await apart(page, ".tracker-panel", other));
        }
        const clash = rows.filter(Boolean);
        check(
          clash.length === 0,
          `rows ${state.name} ${w} × ${h}: nothing overlaps the panel${clash.length ? ": " + clash.join("; ") : ""}`,
        );
        if (state.name === "break") {
          const touch =
            (await apart(page, ".tracker-break-ring", ".tracker-break-ring ~ p")) ??
            (await apart(page, ".tracker-break-ring ~ p", ".tracker-controls button"));
          check(
            touch === null,
            `break ${w} × ${h}: "Today" clear of the ring and the Stop pill${touch ? ": " + touch : ""}`,
          );
        }
        if (state.name === "idle-lock") {
          const clear = await page.evaluate(() => {
            const pill = document.querySelector("[data-idle-lock] > div").getBoundingClientRect();
            return [...document.querySelectorAll(".tracker-page button, .tracker-page select")]
              .filter((b) => b.getBoundingClientRect().width > 0)
              .filter((b) => {
                const r = b.getBoundingClientRect();
                return r.left < pill.right && pill.left < r.right && r.top < pill.bottom && pill.top < r.bottom;
              })
              .map((b) => b.getAttribute("aria-label") ?? b.textContent);
          });
          check(clear.length === 0, `idle lock ${w} × ${h}: the notice covers no control ${clear.join(", ")}`);
        }
        if (state.name === "running" || state.name === "stopped") {
          const oval = await page.evaluate(() =>
            // Stopped or running, every button of the row is round.
            [...document.querySelectorAll(".tracker-controls button")]
              .map((b) => b.getBoundingClientRect())
              .filter((r) => Math.abs(r.width - r.height) > 0.5)
              .map((r) => `${r.width} × ${r.height}`),
          );
          check(oval.length === 0, `${state.name} ${w} × ${h}: round buttons stay round ${oval.join(", ")}`);
        }
        if (w === 410 && h === 580 && SHOT_STATES.has(state.name)) await shot(page, `full-${state.name}`);
      }
      check(errors.length === 0, `hit test ${state.name}: no page errors ${errors.join("; ")}`);
      await context.close();
    }
    // The compact layout in its one size, in each of its states.
    for (const state of STATES.filter((s) => ["stopped", "running", "break", "idle-lock"].includes(s.name))) {
      const answers = { ...SIGNED_IN, cmd_get_client_prefs: { ...SIGNED_IN.cmd_get_client_prefs, compact_mode: true } };
      const { page, context } = await open({ ...answers, ...state.answers }, { width: 320, height: 132 });
      await page.locator("[data-compact]").waitFor({ timeout: 10000 });
      for (const [event, payload] of state.emit ?? [])
        await page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const { count, problems } = await uncoveredProblems(page);
      check(
        problems.length === 0,
        `hit test compact ${state.name}: ${count} controls${problems.length ? ": " + problems.join("; ") : ""}`,
      );
      await shot(page, `compact-${state.name}`);
      if (state.name === "stopped") {
        await press(page, page.getByRole("button", { name: "Start" }), "compact Start");
        await press(page, page.getByRole("button", { name: "Exit compact mode" }), "Exit compact mode");
        const asked = await page.evaluate(() =>
          window.__calls
            .filter((c) => ["start_worker_timer", "cmd_set_compact_mode"].includes(c.cmd))
            .map((c) => c.cmd),
        );
        check(
          JSON.stringify(asked) === '["start_worker_timer","cmd_set_compact_mode"]',
          `pointer: compact Start and Expand take clicks ${JSON.stringify(asked)}`,
        );
      }
      await context.close();
    }

    // Status texts and captions read at 4.5:1 on the footer's and the page's light ground.
    {
      const { page, context } = await open(SIGNED_IN, { width: 410, height: 580 });
      await page.getByRole("timer").waitFor({ timeout: 10000 });
      const contrastOf = () =>
        page.evaluate(() => {
          const rgb = (c) =>
            c
              .match(/[\d.]+/g)
              .slice(0, 3)
              .map(Number);
          const lum = (c) => {
            const [r, g, b] = rgb(c).map((v) => {
              const s = v / 255;
              return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
            });
            return 0.2126 * r + 0.7152 * g + 0.0722 * b;
          };
          const el = document.querySelector("[data-status]");
          const ground = lum("rgb(248, 251, 255)");
          return [
            el.textContent,
            (Math.max(lum(getComputedStyle(el).color), ground) + 0.05) /
              (Math.min(lum(getComputedStyle(el).color), ground) + 0.05),
          ];
        });
      for (const [event, payload] of [
        ["sync-completed", "2026-03-05T14:07:00Z"],
        ["period-locked", null],
        ["sync-failed", 3],
        ["connectivity-changed", false],
      ]) {
        await page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]);
        const [text, ratio] = await contrastOf();
        check(ratio >= 4.5, `contrast: "${text}" ${ratio.toFixed(2)}:1`);
      }
      await page.evaluate(() =>
        window.__emit("timer-tick", {
          total_secs: 5,
          is_running: false,
          project_id: "p-a",
          on_break: true,
          break_secs: 300,
        }),
      );
      const caption = await page.getByText("remaining", { exact: true }).evaluate((e) => getComputedStyle(e).color);
      check(caption === "rgb(100, 116, 139)", `contrast: the break's caption in #64748b (${caption})`);
      await context.close();
    }
  }
});
