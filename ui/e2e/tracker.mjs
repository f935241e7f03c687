// Renders the real main-window page in Debian's Chromium with a scripted native bridge: sign-in, the tracker stopped,
// running and on break, the compact layout at 320 × 132 and the full layout in small windows. Each screen is checked
// through computed styles and layout sizes; screenshots are kept for people, not compared.
//   node e2e/tracker.mjs --dist <built page set> [--shots <directory for screenshots>]
import { mkdir } from "node:fs/promises";
import { join, resolve } from "node:path";
import { launchChromium, servePages } from "./serve.mjs";

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : fallback;
};
const dist = resolve(arg("--dist", new URL("../dist-e2e", import.meta.url).pathname));
const shots = arg("--shots");

// The bridge as the shell injects it. Commands answer from `answers`; `window.__emit` plays the backend's events.
function installBridge(answers) {
  window.__calls = [];
  const handlers = [];
  window.__emit = (event, payload) => {
    for (const h of handlers) if (h.event === event) h.handler({ event, payload });
  };
  const done = () => Promise.resolve(null);
  window.__KELVARO__ = {
    invoke: (cmd, args) => {
      window.__calls.push({ cmd, args });
      return Promise.resolve(Object.prototype.hasOwnProperty.call(answers, cmd) ? answers[cmd] : null);
    },
    listen: (event, handler) => {
      const h = { event, handler };
      handlers.push(h);
      return Promise.resolve(() => handlers.splice(handlers.indexOf(h), 1));
    },
    window: { label: "main", minimize: done, close: done, startDragging: done, toggleMaximize: done },
    notification: { isPermissionGranted: () => Promise.resolve(false), requestPermission: () => Promise.resolve("denied"), notify: done },
    opener: { openUrl: done },
  };
}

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
  cmd_get_client_prefs: { compact_mode: false, notify_on_screenshot: true, notify_sound: true, notify_on_timer_toggle: true },
  cmd_get_online_status: true,
};

const failures = [];
const check = (ok, what) => {
  if (!ok) failures.push(what);
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
};

const server = await servePages(dist);
const base = `http://127.0.0.1:${server.address().port}`;
let browser;

async function open(answers, viewport) {
  const context = await browser.newContext({ viewport });
  await context.addInitScript(installBridge, answers);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  await page.goto(`${base}/index.html`);
  return { page, context, errors };
}

async function shot(page, name) {
  if (!shots) return;
  await page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished)));
  await page.screenshot({ path: join(shots, `${name}.png`) });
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

try {
  browser = await launchChromium();
  if (shots) await mkdir(shots, { recursive: true });

  // Sign-in: the form, a local refusal, then a sign-in that shows the tracker.
  {
    const { page, context, errors } = await open({ ...SIGNED_IN, cmd_get_current_user: null, cmd_login: USER }, { width: 410, height: 580 });
    const email = page.getByPlaceholder("Email");
    await email.waitFor({ timeout: 10000 });
    check(await email.evaluate((e) => e === document.activeElement), "sign-in: the e-mail field has the focus");
    const field = await style(page, "input[type=email]", ["border-top-left-radius", "font-size", "border-top-color", "padding-left"]);
    check(parseFloat(field["border-top-left-radius"]) > 1000, `sign-in: fields are pills (${field["border-top-left-radius"]})`);
    check(field["font-size"] === "14px" && field["padding-left"] === "20px", `sign-in: field text 14 px, 20 px padding (${field["font-size"]}, ${field["padding-left"]})`);
    const column = await page.evaluate(() => document.querySelector("form").parentElement.getBoundingClientRect().width);
    check(column === 320, `sign-in: the column is 320 px wide (${column})`);
    const submit = await style(page, "button[type=submit]", ["background-color", "color", "font-weight", "box-shadow"]);
    check(submit["background-color"] === "rgb(0, 131, 254)" && submit.color === "rgb(255, 255, 255)", `sign-in: submit blue with white text (${submit["background-color"]})`);
    check(submit["box-shadow"].includes("rgba(0, 131, 254, 0.3)"), "sign-in: submit glow");
    const brand = await page.getByText("Kelvaro", { exact: true }).evaluate((e) => [getComputedStyle(e).color, getComputedStyle(e).fontSize]);
    check(brand[0] === "rgb(6, 37, 135)" && brand[1] === "20px", `sign-in: product word #062587 at 20 px (${brand})`);
    await email.fill("demo@kelvaro");
    await page.getByPlaceholder("Password").fill("demo-password");
    await page.getByRole("button", { name: "Sign in" }).click();
    const alert = page.getByRole("alert");
    await alert.waitFor({ timeout: 5000 });
    // The theme token as the browser resolves it, against the message's colour.
    const [alertColour, token] = await alert.evaluate((e) => {
      const probe = document.createElement("span");
      probe.style.color = "var(--color-red-500)";
      document.body.append(probe);
      const want = getComputedStyle(probe).color;
      probe.remove();
      return [getComputedStyle(e).color, want];
    });
    check(alertColour === token && token !== "", `sign-in: the message in red-500 (${alertColour})`);
    check((await alert.textContent()) === "Please enter a valid email address", "sign-in: the e-mail message");
    await shot(page, "sign-in");
    await email.fill("demo@kelvaro.test");
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.getByRole("button", { name: "Account menu" }).waitFor({ timeout: 5000 });
    const login = await page.evaluate(() => window.__calls.filter((c) => c.cmd === "cmd_login").map((c) => c.args));
    check(JSON.stringify(login) === '[{"email":"demo@kelvaro.test","password":"demo-password"}]', `sign-in: one cmd_login ${JSON.stringify(login)}`);
    check(errors.length === 0, `sign-in: no page errors ${errors.join("; ")}`);
    await context.close();
  }

  // The tracker, stopped, then running, then on break, in the normal window.
  {
    const { page, context, errors } = await open(SIGNED_IN, { width: 410, height: 580 });
    const timer = page.getByRole("timer");
    await timer.waitFor({ timeout: 10000 });
    check((await timer.textContent()) === "01:02:05", `stopped: the clock shows today's total (${await timer.textContent()})`);
    const clock = await style(page, ".tracker-clock", ["font-size", "font-family", "letter-spacing"]);
    check(clock.width === 300 && clock["font-size"] === "56px", `stopped: clock 300 px wide, 56 px text (${clock.width}, ${clock["font-size"]})`);
    check(/monospace/.test(clock["font-family"]), "stopped: the clock is monospaced");
    const colon = await page.evaluate(() => getComputedStyle(document.querySelector(".tracker-clock > span:nth-child(2) > span")).color);
    check(colon === "rgb(0, 105, 203)", `stopped: colons #0069cb (${colon})`);
    const discs = await page.evaluate(() =>
      [".tracker-clock-outer", ".tracker-clock-inner"].map((s) => document.querySelector(s).getBoundingClientRect().width),
    );
    check(discs[0] === 180 && discs[1] === 140, `stopped: discs 180 and 140 px (${discs})`);
    const start = await style(page, "button[aria-label='Start timer']", ["background-color", "border-top-left-radius"]);
    check(start.width === 54 && start.height === 54 && start["background-color"] === "rgb(0, 131, 254)", `stopped: Start 54 px blue (${start.width}, ${start["background-color"]})`);
    const select = await style(page, "select", ["border-top-color", "font-size"]);
    check(select.height === 35 && select["font-size"] === "14px", `stopped: picker 35 px high (${select.height})`);
    const label = await page.getByText("Current project", { exact: true }).evaluate((e) => getComputedStyle(e).display);
    check(label !== "none", "stopped: the project caption shows in a normal window");
    const status = await page.locator("[data-status]").textContent();
    check(status === "Up to date", `stopped: status line "${status}"`);
    const header = await style(page, ".tracker-header", ["padding-top"]);
    check(header["padding-top"] === "16px", `stopped: header padding 16 px (${header["padding-top"]})`);
    check(await noPageScroll(page), "stopped: the page does not scroll");
    await shot(page, "tracker-stopped");

    await page.evaluate(() => window.__emit("timer-tick", { total_secs: 3725, is_running: true, project_id: "p-a", on_break: false, break_secs: 0 }));
    await page.getByRole("button", { name: "Take a break" }).waitFor({ timeout: 5000 });
    // The clock moves on its own between ticks, at most one second ahead.
    await page.waitForFunction(() => document.querySelector("[role=timer]").textContent === "01:02:06", null, { timeout: 5000 });
    check(true, "running: the clock moves between ticks");
    const stop = await style(page, "button[aria-label='Stop timer']", ["background-color"]);
    check(stop.width === 54 && stop["background-color"] === "rgb(226, 74, 63)", `running: Stop 54 px red (${stop.width}, ${stop["background-color"]})`);
    const side = await style(page, "button[aria-label='Take a break']", ["background-color", "border-top-color"]);
    check(side.width === 46 && side["border-top-color"] === "rgb(229, 231, 235)", `running: round side buttons 46 px (${side.width})`);
    check(await page.locator("select").isDisabled(), "running: the picker is locked");
    const tray = await page.evaluate(() => window.__calls.filter((c) => c.cmd === "cmd_update_tray_status").map((c) => c.args));
    check(JSON.stringify(tray[0]) === '{"isRunning":true,"timeStr":"01:02:05"}', `running: the tray follows ${JSON.stringify(tray)}`);
    await shot(page, "tracker-running");

    await page.evaluate(() => window.__emit("timer-tick", { total_secs: 3725, is_running: false, project_id: "p-a", on_break: true, break_secs: 600 }));
    await page.locator(".tracker-break-ring").waitFor({ timeout: 5000 });
    await page.evaluate(() => window.__emit("timer-tick", { total_secs: 3725, is_running: false, project_id: "p-a", on_break: true, break_secs: 450 }));
    const ring = await style(page, ".tracker-break-ring", []);
    check(ring.width === 200 && ring.height === 200, `break: ring 200 px (${ring.width})`);
    const arc = await style(page, "[data-break-arc]", ["stroke", "transition-duration"]);
    check(arc.stroke === "rgb(5, 150, 105)" && arc["transition-duration"] === "0.95s", `break: arc #059669 over 0.95 s (${arc.stroke}, ${arc["transition-duration"]})`);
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
    check(pill.height === 55 && pill.width >= 168 && pill["background-color"] === "rgb(15, 23, 42)", `break: dark Stop pill (${pill.width} × ${pill.height}, ${pill["background-color"]})`);
    check((await page.getByText(/^Today /).textContent()) === "Today 1:02", "break: today's total under the ring");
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
    await page.evaluate(() => window.__emit("timer-tick", { total_secs: 3725, is_running: true, project_id: "p-a", on_break: false, break_secs: 0 }));
    await page.evaluate(() => window.__emit("activity-tick", { percent: 87 }));
    await page.getByTitle("Activity").waitFor({ timeout: 5000 });
    const box = await style(page, "[data-compact]", ["padding-top", "padding-left"]);
    check(box.width === 320 && box.height === 132, `compact: fills 320 × 132 (${box.width} × ${box.height})`);
    check(box["padding-top"] === "10px" && box["padding-left"] === "14px", "compact: 10 × 14 px padding");
    const clock = await style(page, "[data-compact] [role=timer]", ["font-size"]);
    check(clock["font-size"] === "33px", `compact: clock 33 px (${clock["font-size"]})`);
    const stop = await style(page, "[data-compact] button[title=Stop]", ["background-color"]);
    check(stop.width === 40 && stop["background-color"] === "rgb(226, 74, 63)", `compact: 40 px red Stop (${stop.width})`);
    const brk = await style(page, "[data-compact] button[title='Take a break']", []);
    check(brk.width === 36, `compact: 36 px break button (${brk.width})`);
    check((await page.locator(".tracker-clock, .tracker-footer, select").count()) === 0, "compact: none of the full layout's parts");
    const fits = await page.evaluate(() =>
      [...document.querySelectorAll("[data-compact] *")].every((e) => e.getBoundingClientRect().bottom <= 132.5),
    );
    check(fits, "compact: everything fits in 132 px");
    check(await noPageScroll(page), "compact: the page does not scroll");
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
    check(got.header === want.header && got.footer === want.header, `${label}: header and footer ${want.header ? "shown" : "hidden"}`);
    check(got.project === want.project && got.caption === want.caption, `${label}: project region ${got.project}, caption ${got.caption}`);
    check(got.clockFont === want.clockFont && got.clockWidth === want.clockWidth, `${label}: clock ${got.clockWidth} px wide, ${got.clockFont}`);
    check(got.startVisible, `${label}: the controls stay in the window`);
    check(await noPageScroll(page), `${label}: the page does not scroll`);
    if (w === 300) await shot(page, "tracker-300x300");
    await context.close();
  }
} catch (e) {
  failures.push(String(e?.stack ?? e));
  console.error(e);
} finally {
  await browser?.close();
  await new Promise((ok) => server.close(ok));
}
if (failures.length) {
  console.error(`\n${failures.length} check(s) failed`);
  process.exit(1);
}
