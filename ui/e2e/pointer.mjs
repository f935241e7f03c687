// Pressing controls as a person does: the pointer goes to the centre of the control and the browser's own input
// events click there, so whatever lies on top of the control at that point takes the click instead (and the check
// says so). Shared by the browser runs of the pages.

// In the page: what the browser hits at the centre of `el`, and whether that is `el` or inside it.
function hitInPage(el) {
  const r = el.getBoundingClientRect();
  const x = r.left + r.width / 2;
  const y = r.top + r.height / 2;
  const hit = document.elementFromPoint(x, y);
  const name = (e) =>
    !e
      ? "nothing"
      : `${e.tagName.toLowerCase()}${e.getAttribute("aria-label") ? `[${e.getAttribute("aria-label")}]` : ""}${
          typeof e.className === "string" && e.className ? `.${e.className.split(" ")[0]}` : ""
        } "${(e.textContent || "").trim().slice(0, 30)}"`;
  return { x, y, ok: !!hit && (hit === el || el.contains(hit)), hit: name(hit), self: name(el) };
}

/** Clicks `locator` at its centre with the mouse; fails when something else lies there or the control is disabled. */
export async function press(page, locator, what = String(locator)) {
  await locator.waitFor({ state: "visible", timeout: 5000 });
  const at = await locator.evaluate(hitInPage);
  if (!at.ok) throw new Error(`${what}: a click at its centre (${at.x}, ${at.y}) lands on ${at.hit}`);
  if (await locator.isDisabled()) throw new Error(`${what} is disabled`);
  await page.mouse.click(at.x, at.y);
}

/**
 * Every visible button, link and form control that a click at its centre would miss, or that lies outside the
 * window, or that overlaps another control. While a dialog or the idle lock is up only what lies in the topmost of
 * them counts: what is behind is covered on purpose.
 */
export function uncoveredProblems(page) {
  return page.evaluate((hitSource) => {
    const hitAt = new Function(`return (${hitSource})`)();
    const zOf = (e) => {
      for (let n = e; n; n = n.parentElement) {
        const z = getComputedStyle(n).zIndex;
        if (z !== "auto") return Number(z);
      }
      return 0;
    };
    // The topmost layer: the highest stacking level, the later one of two at the same level.
    const top = [...document.querySelectorAll("[aria-modal='true'], [data-idle-lock], [role='menu']")].reduce(
      (best, e) => (!best || zOf(e) >= zOf(best) ? e : best),
      null,
    );
    const controls = [
      ...document.querySelectorAll("button, a[href], select, input, textarea, [role='button'], [role^='menuitem']"),
    ].filter((el) => {
      const r = el.getBoundingClientRect();
      if (r.width <= 1 || r.height <= 1) return false; // none, or hidden but for assistive technology (sr-only)
      const cs = getComputedStyle(el);
      if (cs.visibility === "hidden" || el.closest("[aria-hidden='true']")) return false;
      return !top || top.contains(el);
    });
    const problems = [];
    for (const el of controls) {
      // A control in a region that scrolls is reached by scrolling it there first, as a person would.
      for (let n = el.parentElement; n; n = n.parentElement) {
        if (!["auto", "scroll"].includes(getComputedStyle(n).overflowY) || n.scrollHeight <= n.clientHeight) continue;
        const [box, own] = [n.getBoundingClientRect(), el.getBoundingClientRect()];
        if (own.top < box.top) n.scrollTop -= box.top - own.top;
        else if (own.bottom > box.bottom) n.scrollTop += own.bottom - box.bottom;
        break;
      }
      const r = el.getBoundingClientRect();
      const at = hitAt(el);
      if (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5)
        problems.push(`${at.self} lies outside the window`);
      else if (!at.ok) problems.push(`${at.self} is covered at its centre by ${at.hit}`);
      else {
        // Halfway from the centre to each edge (inside a round button too): nothing lies over the control there
        // either, so no neighbour cuts into it.
        for (const [fx, fy] of [
          [0.25, 0.5],
          [0.75, 0.5],
          [0.5, 0.25],
          [0.5, 0.75],
        ]) {
          const hit = document.elementFromPoint(r.left + r.width * fx, r.top + r.height * fy);
          if (hit && hit !== el && !el.contains(hit)) {
            problems.push(`${at.self} is cut into at (${fx}, ${fy}) by ${hitAt(hit).self}`);
            break;
          }
        }
      }
    }
    for (let i = 0; i < controls.length; i++)
      for (let j = i + 1; j < controls.length; j++) {
        const [a, b] = [controls[i], controls[j]];
        if (a.contains(b) || b.contains(a)) continue;
        const [p, q] = [a.getBoundingClientRect(), b.getBoundingClientRect()];
        const overlap =
          Math.min(p.right, q.right) - Math.max(p.left, q.left) > 0.5 &&
          Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top) > 0.5;
        if (overlap) problems.push(`${hitAt(a).self} overlaps ${hitAt(b).self}`);
      }
    return { count: controls.length, problems };
  }, hitInPage.toString());
}

/** The boxes of two elements do not overlap (`gap` px of room at least). */
export function apart(page, first, second, gap = 0) {
  return page.evaluate(
    ([a, b, g]) => {
      const [p, q] = [document.querySelector(a), document.querySelector(b)].map((e) => e?.getBoundingClientRect());
      if (!p || !q) return `missing ${!p ? a : b}`;
      const clear = p.right + g <= q.left || q.right + g <= p.left || p.bottom + g <= q.top || q.bottom + g <= p.top;
      return clear ? null : `${a} (${p.top}–${p.bottom}) and ${b} (${q.top}–${q.bottom}) overlap`;
    },
    [first, second, gap],
  );
}
