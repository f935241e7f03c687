// Every colour pair the pages draw text or an icon with, read from the theme's tokens, against the WCAG 2.x AA
// ratios: 4.5:1 for text, 3:1 for large text (24 px, or 18.7 px bold) and for icons and other graphics that carry
// meaning. A ground that is a gradient is given as its darker end.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

const ui = join(import.meta.dirname, "..");
const tokensCss = readFileSync(join(ui, "theme/tokens.css"), "utf8");

const TOKENS = new Map<string, string>();
for (const m of tokensCss.matchAll(/--color-([a-z0-9-]+):\s*([^;]+);/g)) TOKENS.set(m[1], m[2].trim());
TOKENS.set("white", "#ffffff");
TOKENS.set("black", "#000000");

type Rgb = [number, number, number];

function parse(value: string): { rgb: Rgb; alpha: number } {
  const hex = /^#([0-9a-f]{3,8})$/i.exec(value);
  if (hex) {
    let h = hex[1];
    if (h.length <= 4) h = [...h].map((c) => c + c).join("");
    const n = (i: number) => parseInt(h.slice(i, i + 2), 16);
    return { rgb: [n(0), n(2), n(4)], alpha: h.length === 8 ? n(6) / 255 : 1 };
  }
  const fn = /^rgba?\(([^)]+)\)$/.exec(value);
  if (fn) {
    const [r, g, b, a = "1"] = fn[1].split(",").map((s) => s.trim());
    return { rgb: [Number(r), Number(g), Number(b)], alpha: Number(a) };
  }
  throw new Error(`not a colour: ${value}`);
}

function token(name: string): { rgb: Rgb; alpha: number } {
  const value = TOKENS.get(name);
  if (value === undefined) throw new Error(`no token --color-${name}`);
  return parse(value);
}

const luminance = ([r, g, b]: Rgb) => {
  const lin = (c: number) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
};

/** The ratio of `fg` drawn over `bg` (a translucent ground over white, a translucent colour over its ground). */
export function contrast(fg: string, bg: string): number {
  const over = (top: { rgb: Rgb; alpha: number }, under: Rgb): Rgb =>
    top.rgb.map((c, i) => c * top.alpha + under[i] * (1 - top.alpha)) as Rgb;
  const ground = over(token(bg), [255, 255, 255]);
  const ink = over(token(fg), ground);
  const [a, b] = [luminance(ink), luminance(ground)];
  return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
}

type Kind = "text" | "large" | "icon";
const NEEDED: Record<Kind, number> = { text: 4.5, large: 3, icon: 3 };

// [where, foreground token, ground token, kind]
const PAIRS: ReadonlyArray<readonly [string, string, string, Kind]> = [
  // Sign-in
  ["sign-in: product word", "brand", "page-tint", "text"],
  ["sign-in: tag line", "text-secondary", "page-tint", "text"],
  ["sign-in: typed text", "ink", "white", "text"],
  ["sign-in: placeholder", "text-muted", "white", "text"],
  ["sign-in: Show / Hide", "text-secondary", "white", "text"],
  ["sign-in: Show / Hide under the pointer", "accent", "white", "text"],
  ["sign-in: error", "error-text", "page-tint", "text"],
  ["sign-in: session notice", "warning-dark", "warning-tint", "text"],
  ["primary button label", "white", "accent", "text"],
  ["primary button label under the pointer", "white", "accent-hover", "text"],
  // Tracker, full layout
  ["tracker: member's name", "black", "white", "text"],
  ["tracker: member's name under the pointer", "text-muted-hover", "white", "text"],
  ["tracker: avatar initial", "black", "avatar", "text"],
  ["tracker: menu chevron", "text-muted", "white", "icon"],
  ["tracker: CURRENT PROJECT", "text-secondary", "page-tint", "text"],
  ["tracker: chosen project", "ink", "white", "text"],
  ["tracker: tracked project while the session runs", "ink", "surface-subtle", "text"],
  ["tracker: project name in a low window", "text-secondary", "page-tint", "text"],
  ["tracker: projects failed to load", "error-text", "white", "text"],
  ["tracker: Retry", "link", "white", "text"],
  ["tracker: no projects", "text-body", "white", "text"],
  ["tracker: no projects hint", "text-muted", "white", "text"],
  ["tracker: clock digits", "clock-digits", "accent-wash", "large"],
  ["tracker: clock colons", "clock-colons", "accent-wash", "large"],
  ["tracker: Start icon", "white", "accent", "icon"],
  ["tracker: Start icon under the pointer", "white", "accent-hover", "icon"],
  ["tracker: Starting…", "white", "accent", "text"],
  ["tracker: round side buttons", "text-muted", "white", "icon"],
  ["tracker: Take a break under the pointer", "white", "accent-light", "icon"],
  ["tracker: Add work note under the pointer", "white", "accent", "icon"],
  ["tracker: Stop icon", "white", "danger-bright", "icon"],
  ["tracker: Stop icon under the pointer", "white", "danger", "icon"],
  ["tracker: break's Stop", "white", "ink", "text"],
  ["tracker: break's Stop under the pointer", "white", "ink-hover", "text"],
  ["tracker: ON BREAK", "success-text", "white", "text"],
  ["tracker: break time digits", "clock-digits", "white", "large"],
  ["tracker: break time colons", "success", "white", "large"],
  ["tracker: break ring", "success", "white", "icon"],
  ["tracker: remaining / Today", "text-muted", "white", "text"],
  ["status: Connecting…", "text-secondary", "white", "text"],
  ["status: Offline / Can't reach the server", "error-text", "white", "text"],
  ["status: Sync error / Period closed", "warning-detail", "white", "text"],
  ["status: Last sync / retrying", "text-muted", "white", "text"],
  ["status: synced mark", "accent", "white", "icon"],
  ["footer: Compact mode", "text-muted", "white", "icon"],
  ["footer: Compact mode under the pointer", "ink", "control-hover", "icon"],
  ["menu: items", "ink", "white", "text"],
  ["menu: item under the pointer", "ink", "panel-tint", "text"],
  ["menu: Launch at login on", "link", "white", "icon"],
  ["menu: Launch at login off", "text-muted", "white", "icon"],
  ["menu: Sign out under the pointer", "alert", "alert-tint", "text"],
  ["idle lock: message", "text-secondary", "white", "text"],
  // Compact layout
  ["compact: project", "text-secondary", "white", "text"],
  ["compact: activity percent", "accent", "white", "text"],
  ["compact: expand", "text-muted", "white", "icon"],
  ["compact: ON BREAK", "success", "success-tint", "text"],
  ["compact: Today during a break", "text-muted", "success-tint", "text"],
  ["compact: break digits", "success-text", "success-tint", "large"],
  ["compact: break colons", "success-bright", "success-tint", "large"],
  ["compact: remaining", "text-muted", "success-tint", "text"],
  ["compact: Take a break under the pointer", "white", "accent-light", "icon"],
  // Dialogs
  ["dialog: title", "ink", "white", "text"],
  ["dialog: body", "text-muted", "white", "text"],
  ["dialog: what sign-out deletes", "danger-hover", "white", "text"],
  ["dialog: primary", "white", "link", "text"],
  ["dialog: primary under the pointer", "white", "link-hover", "text"],
  ["dialog: destructive", "white", "danger", "text"],
  ["dialog: destructive under the pointer", "white", "danger-hover", "text"],
  ["dialog: quiet", "text-secondary", "white", "text"],
  ["dialog: information badge", "link", "accent-wash", "icon"],
  ["dialog: attention badge", "warning-text", "warning-wash", "icon"],
  ["dialog: error and confirmation badges", "danger", "danger-tint", "icon"],
  ["dialog: time is saved", "text-body", "surface-subtle", "text"],
  ["dialog: time is saved mark", "warning-text", "surface-subtle", "icon"],
  ["close dialog: warning title", "warning-text", "warning-tint", "text"],
  ["close dialog: warning detail", "warning-detail", "warning-tint", "text"],
  ["close dialog: accent action", "accent", "panel-tint", "text"],
  ["permissions dialog: badge", "white", "warning", "icon"],
  // Banners
  ["red banner: text", "banner-danger-text", "banner-danger", "text"],
  ["red banner: action", "white", "danger-bright", "text"],
  ["red banner: action under the pointer", "white", "danger", "text"],
  ["amber banner: text", "warning", "banner-warning", "text"],
  ["amber banner: action", "ink", "warning", "text"],
  ["amber banner: action under the pointer", "ink", "warning-hover", "text"],
  ["update banner: title", "ink", "white", "text"],
  ["update banner: accent text", "accent", "white", "text"],
  ["update banner: failure title", "failure-title", "white", "text"],
  ["update banner: failure detail", "failure-detail", "white", "text"],
  // Idle window
  ["idle: title", "ink", "page-tint", "text"],
  ["idle: subtitle and caption", "text-secondary", "page-tint", "text"],
  ["idle: figure (36 px bold)", "warning", "warning-tint", "large"],
  ["idle: unit (14 px)", "warning-deep", "warning-tint", "text"],
  ["idle: I was working", "white", "success", "text"],
  ["idle: I was working under the pointer", "white", "success-bright", "text"],
  ["idle: outlined answers", "text-muted", "white", "text"],
  ["idle: outlined answer under the pointer", "accent-text-hover", "white", "text"],
  ["idle: Stop timer under the pointer", "alert", "white", "text"],
  // Auxiliary windows
  ["notes / report: text", "ink", "white", "text"],
  ["notes / report: counter and placeholder", "text-muted", "white", "text"],
  ["report: error", "error-text", "white", "text"],
  ["preferences: chosen tab", "control-accent", "tab-selected", "text"],
  ["preferences: other tabs", "text-muted", "surface-subtle", "text"],
  ["preferences: tab under the pointer", "text-secondary", "tab-hover", "text"],
  ["preferences: text", "text-body", "white", "text"],
  ["preferences: switched-off settings", "text-muted", "white", "text"],
  ["preferences: disabled time field", "text-secondary", "surface-hover", "text"],
  ["preferences: data collected", "control-accent", "white", "icon"],
  ["preferences: data not collected", "text-muted", "white", "icon"],
  ["about: text", "text-body", "white", "text"],
  ["about: version, licences, notice", "text-muted", "white", "text"],
  ["updates: action", "white", "update-action", "text"],
  ["updates: action under the pointer", "white", "update-action-hover", "text"],
  ["privacy: refusal", "alert-strong", "white", "text"],
  ["privacy: link", "accent", "white", "text"],
  ["privacy: link under the pointer", "accent-hover", "white", "text"],
  // The fault screen
  ["fault: message", "fault-text", "fault-surface", "text"],
  ["fault: detail", "fault-detail", "fault-surface", "text"],
  ["fault: action", "fault-surface", "success-light", "text"],
];

describe("colour contrast of the tokens", () => {
  it.each(PAIRS)("%s: %s on %s (%s)", (_, fg, bg, kind) => {
    const ratio = contrast(fg, bg);
    expect(Math.round(ratio * 100) / 100, `${fg} on ${bg}`).toBeGreaterThanOrEqual(NEEDED[kind]);
  });

  it("reads the tokens it is given", () => {
    expect(contrast("white", "black")).toBeCloseTo(21, 5);
    expect(contrast("white", "white")).toBe(1);
    // #767676 is the lightest grey with 4.5:1 on white.
    TOKENS.set("probe", "#767676");
    expect(contrast("probe", "white")).toBeGreaterThanOrEqual(4.5);
    TOKENS.set("probe", "#777777");
    expect(contrast("probe", "white")).toBeLessThan(4.5);
    TOKENS.delete("probe");
  });
});

// The pages colour text and icons only with the theme's tokens (and plain white and black): a palette colour or a
// literal colour in a class or a style escapes the check above.
describe("colours outside the tokens", () => {
  const PALETTE =
    "slate|gray|zinc|neutral|stone|red|orange|amber|yellow|lime|green|emerald|teal|cyan|sky|blue|indigo|violet|purple|fuchsia|pink|rose";
  const PALETTE_CLASS = new RegExp(
    `\\b(?:[a-z-]+:)*(?:text|bg|border(?:-[trblxy])?|ring|outline|fill|stroke|from|via|to|decoration|placeholder|caret|accent|shadow|divide)-(?:${PALETTE})-\\d{2,3}\\b`,
    "g",
  );
  const LITERAL = /#[0-9a-fA-F]{3,8}\b|\brgba?\(\s*\d/g;
  const sources = (dir: string): string[] =>
    readdirSync(dir).flatMap((name) => {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) return sources(path);
      return /\.(tsx|ts)$/.test(name) ? [path] : [];
    });

  it.each([...sources(join(ui, "screens")), ...sources(join(ui, "shared"))].map((p) => [p.slice(ui.length + 1), p]))(
    "%s",
    (_, path) => {
      const text = readFileSync(path, "utf8")
        .split("\n")
        .filter((line) => !/^\s*(\/\/|\*|\/\*)/.test(line))
        .join("\n");
      expect(text.match(PALETTE_CLASS) ?? []).toEqual([]);
      expect(text.match(LITERAL) ?? []).toEqual([]);
    },
  );
});
