// Renders the built pages in Debian's Chromium with the native bridge mocked: the entry page loads, and the modal
// dialog draws each severity with its colours, takes the focus and dismisses as it should.
//   node e2e/run.mjs --dist <built e2e page set> [--shots <directory for screenshots>]
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { check, dist, fakeShell, pageErrors, runChecks, shots } from "./script.mjs";
import { drawnMasks } from "./serve.mjs";

const SEVERITIES = {
  info: { background: "rgb(230, 240, 251)", foreground: "rgb(20, 71, 230)", label: "Information" },
  kept: { background: "rgb(254, 243, 199)", foreground: "rgb(180, 83, 9)", label: "Attention" },
  error: { background: "rgb(253, 232, 230)", foreground: "rgb(194, 59, 48)", label: "Error" },
  danger: { background: "rgb(253, 232, 230)", foreground: "rgb(194, 59, 48)", label: "Confirm" },
};

await runChecks(async ({ base, browser }) => {
  const context = await browser.newContext({ viewport: { width: 410, height: 580 } });
  await context.addInitScript(fakeShell, { label: "main" });
  if (shots) await mkdir(shots, { recursive: true });

  // The entry page: any path loads it, and the tracker screen draws without errors.
  {
    const page = await context.newPage();
    const errors = pageErrors(page);
    await page.goto(`${base}/index.html`);
    await page.getByText("Kelvaro", { exact: true }).waitFor({ timeout: 10000 });
    check(errors.length === 0, `entry page renders without errors ${errors.join("; ")}`);
    const overflow = await page.evaluate(() => getComputedStyle(document.documentElement).overflow);
    check(overflow === "hidden", `the document never scrolls (overflow ${overflow})`);
    // The logo is drawn at 64 px at most, so 128 px serve a doubled scale; every page decodes the whole image.
    const logo = await page.evaluate(() => document.querySelector("img")?.naturalWidth ?? 0);
    check(logo === 128, `the logo loads (${logo} px wide)`);
    await page.close();
  }

  for (const [severity, want] of Object.entries(SEVERITIES)) {
    const page = await context.newPage();
    await page.goto(`${base}/e2e/harness.html?severity=${severity}`);
    const dialog = page.getByRole("dialog", { name: `A ${severity} dialog` });
    await dialog.waitFor({ timeout: 10000 });
    const got = await page.evaluate(() => {
      const badge = document.querySelector("[data-severity-badge]");
      const panel = document.querySelector("[role=dialog]");
      const scrim = panel.parentElement;
      const badgeStyle = getComputedStyle(badge);
      return {
        background: badgeStyle.backgroundColor,
        colour: getComputedStyle(badge.querySelector("[data-icon]")).backgroundColor,
        size: [badge.offsetWidth, badge.offsetHeight], // layout sizes: the entrance animation scales the panel
        width: panel.offsetWidth,
        radius: getComputedStyle(panel).borderTopLeftRadius,
        // The primary button, so Enter presses it and Tab goes on from there.
        focused:
          document.activeElement === panel.querySelector("button") && document.activeElement.textContent === "Primary",
        scrimZ: getComputedStyle(scrim).zIndex,
        text: panel.textContent,
      };
    });
    check(got.background === want.background, `${severity}: badge background ${got.background}`);
    check(got.colour === want.foreground, `${severity}: icon colour ${got.colour}`);
    const [mask] = await drawnMasks(page);
    check(mask?.width > 0, `${severity}: the icon's mask loads ${JSON.stringify(mask)}`);
    check(got.size[0] === 38 && got.size[1] === 38, `${severity}: badge is 38 × 38 (${got.size})`);
    check(got.width === 340 && got.radius === "21px", `${severity}: panel 340 px wide, 21 px radius`);
    check(got.focused, `${severity}: the primary button has the focus`);
    check(got.scrimZ === "50", `${severity}: scrim above the page`);
    check(got.text.includes(`${want.label}: `), `${severity}: screen-reader label "${want.label}"`);
    if (shots) {
      await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
      await page.screenshot({ path: join(shots, `dialog-${severity}.png`) });
    }
    // Without onDismiss, Escape and the scrim leave it open.
    await page.keyboard.press("Escape");
    await page.mouse.click(5, 5);
    check(await dialog.isVisible(), `${severity}: stays open on Escape and scrim click without onDismiss`);
    await page.close();
  }

  {
    const page = await context.newPage();
    await page.goto(`${base}/e2e/harness.html?severity=danger&dismissible=1`);
    const dialog = page.getByRole("dialog");
    await dialog.waitFor({ timeout: 10000 });
    await page.evaluate(() => {
      window.__keys = 0;
      document.querySelector("input").addEventListener("keydown", () => window.__keys++);
    });
    await page.getByLabel("behind").focus();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached", timeout: 5000 });
    check(true, "Escape with focus elsewhere dismisses");
    check((await page.evaluate(() => window.__keys)) === 0, "the Escape reached no other key handler");
    await page.reload();
    await dialog.waitFor({ timeout: 10000 });
    await dialog.click({ position: { x: 10, y: 10 } });
    check(await dialog.isVisible(), "a click on the panel does not dismiss");
    await page.mouse.click(3, 3);
    await dialog.waitFor({ state: "detached", timeout: 5000 });
    check(true, "a click on the scrim dismisses");
    await page.close();
  }
});
