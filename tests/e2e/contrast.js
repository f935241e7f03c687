// Evaluated in a page of the program (WebKitGTK): every text and icon the member can see now, with the colour it is
// drawn in and the ground under it as the engine computed them, against WCAG 2.x AA (4.5:1 for text, 3:1 for large
// text and for icons). The value is the list of pairs below their ratio: [what, ratio, needed, colour, ground].
// A ground that is a gradient counts with its worst colour; a control that is disabled, or covered by something
// else (a dialog's scrim), is not read.
// While a colour is still in a transition (a control the pointer rests on turning into another as a break starts) the
// value is false, so that the caller reads again once it has settled; endless animations (a pulse) are read as they are.
(() => {
  const settling = document
    .getAnimations()
    .some((a) => a.playState === "running" && a.effect && a.effect.getComputedTiming().endTime !== Infinity);
  if (settling) return false;
  const parse = (c) => {
    const m = /rgba?\(([^)]+)\)/.exec(c);
    if (!m) return null;
    const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return { rgb: p.slice(0, 3), a: p.length > 3 ? p[3] : 1 };
  };
  const over = (top, under) => top.rgb.map((v, i) => v * top.a + under[i] * (1 - top.a));
  const lum = (rgb) =>
    rgb
      .map((v) => v / 255)
      .map((s) => (s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4))
      .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
  const ratio = (a, b) => {
    const [x, y] = [lum(a), lum(b)];
    return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
  };
  // The grounds under `el`, from the nearest opaque one up: each a list of colours (a gradient gives several).
  const grounds = (el) => {
    const layers = [];
    for (let e = el; e instanceof Element; e = e.parentElement) {
      const s = getComputedStyle(e);
      const stops = (s.backgroundImage.match(/rgba?\([^)]+\)/g) || []).map(parse);
      const colour = parse(s.backgroundColor);
      if (stops.length) layers.push(stops);
      if (colour && colour.a > 0) {
        layers.push([colour]);
        if (colour.a >= 1) break;
      }
    }
    // Bottom up, over the page's white.
    let candidates = [[255, 255, 255]];
    for (const layer of layers.reverse())
      candidates = layer.flatMap((top) => candidates.map((under) => over(top, under)));
    return candidates;
  };
  const opacity = (el) => {
    let o = 1;
    for (let e = el; e instanceof Element; e = e.parentElement) o *= Number(getComputedStyle(e).opacity);
    return o;
  };
  const seen = (el) => {
    const r = el.getBoundingClientRect();
    if (r.width <= 1 || r.height <= 1 || getComputedStyle(el).visibility !== "visible") return false;
    const x = Math.min(Math.max(r.left + r.width / 2, 0), innerWidth - 1);
    const y = Math.min(Math.max(r.top + r.height / 2, 0), innerHeight - 1);
    if (r.bottom <= 0 || r.top >= innerHeight || r.right <= 0 || r.left >= innerWidth) return false;
    const hit = document.elementFromPoint(x, y);
    return !!hit && (hit === el || el.contains(hit) || hit.contains(el));
  };
  const disabled = (el) => !!el.closest("[disabled], [aria-disabled='true']");
  const bad = [];
  for (const el of document.body.querySelectorAll("*")) {
    const icon = el.classList.contains("kel-icon");
    // A field shows its value; a list box its choice, also while it cannot be changed (the tracked project while a
    // session runs is the one thing the member reads there).
    const field = el.matches("select, input:not([type=checkbox]):not([type=radio]), textarea");
    const shows = field ? el.tagName === "SELECT" ? el.selectedIndex >= 0 && el.value !== "" : el.value !== ""
      : [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== "");
    if ((!icon && !shows) || (disabled(el) && el.tagName !== "SELECT")) continue;
    if (el.closest("[aria-hidden='true']:not(.kel-icon)") || !seen(el)) continue;
    const s = getComputedStyle(el);
    const ink = parse(s.color);
    if (!ink) continue;
    ink.a *= opacity(el);
    const size = parseFloat(s.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(s.fontWeight) >= 700);
    const need = icon || large ? 3 : 4.5;
    // An icon is its own colour cut out by a mask: its ground is its parent's.
    const worst = Math.min(...grounds(icon ? el.parentElement : el).map((g) => ratio(over(ink, g), g)));
    if (worst + 0.005 < need)
      bad.push([
        icon
          ? `icon in ${(el.closest("[aria-label]") || el.parentElement).getAttribute("aria-label") || el.parentElement.textContent.trim().slice(0, 40)}`
          : field
            ? `${el.tagName.toLowerCase()} ${el.getAttribute("aria-label") || ""}`
            : el.textContent.trim().slice(0, 60),
        Math.round(worst * 100) / 100,
        need,
        s.color,
        getComputedStyle(el).backgroundColor,
      ]);
  }
  return bad;
})()
