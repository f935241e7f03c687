// Every window loads the same page; the path of its address alone selects the screen.

export type ScreenKey =
  "tracker" | "privacy" | "idle" | "notes" | "report-error" | "check-updates" | "about" | "preferences";

// Exact, case-sensitive paths.
const ROUTES: ReadonlyMap<string, ScreenKey> = new Map<string, ScreenKey>([
  ["/privacy", "privacy"],
  ["/idle", "idle"],
  ["/notes", "notes"],
  ["/report-error", "report-error"],
  ["/check-updates", "check-updates"],
  ["/about", "about"],
  ["/preferences", "preferences"],
]);

/** The screen of a page path (no query or fragment); one trailing "/" is ignored; anything unknown is the tracker. */
export function screenKeyForPath(path: string): ScreenKey {
  const p = path.length > 1 && path.endsWith("/") ? path.slice(0, -1) : path;
  return ROUTES.get(p) ?? "tracker";
}
