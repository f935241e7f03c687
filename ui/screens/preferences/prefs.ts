// The client preferences as the preferences screen holds and saves them: always all six keys, in one order.

export type DockIconMode = "dock_and_menu_bar" | "menu_bar_only" | "dock_only";

export interface ReminderPrefs {
  enabled: boolean;
  from_minutes: number;
  to_minutes: number;
  days: boolean[];
  idle_threshold_minutes: number;
}

export interface UiPrefsPatch {
  always_on_top: boolean;
  notify_on_screenshot: boolean;
  notify_sound: boolean;
  notify_on_timer_toggle: boolean;
  dock_icon_mode: DockIconMode;
  reminders: ReminderPrefs;
}

export const DEFAULT_REMINDER_PREFS: ReminderPrefs = {
  enabled: false,
  from_minutes: 540,
  to_minutes: 1020,
  days: [false, true, true, true, true, true, false],
  idle_threshold_minutes: 30,
};

export const FALLBACK_PREFS: UiPrefsPatch = {
  always_on_top: false,
  notify_on_screenshot: true,
  notify_sound: true,
  notify_on_timer_toggle: true,
  dock_icon_mode: "dock_and_menu_bar",
  reminders: DEFAULT_REMINDER_PREFS,
};

const DOCK_MODES: readonly string[] = ["dock_and_menu_bar", "menu_bar_only", "dock_only"];

type Loose = Record<string, unknown>;
const bool = (o: Loose, k: string, d: boolean) => (typeof o[k] === "boolean" ? (o[k] as boolean) : d);
const num = (o: Loose, k: string, d: number) => (typeof o[k] === "number" ? (o[k] as number) : d);

// Rebuilt key by key: the backend refuses a patch with a missing key or a value of the wrong type, so whatever the
// read answered, the record sent back is complete. A short `days` list is filled with unchecked days.
function reminders(value: unknown): ReminderPrefs {
  if (typeof value !== "object" || value === null) return DEFAULT_REMINDER_PREFS;
  const r = value as Loose;
  const d = DEFAULT_REMINDER_PREFS;
  const days = Array.isArray(r.days) ? r.days : d.days;
  return {
    enabled: bool(r, "enabled", d.enabled),
    from_minutes: num(r, "from_minutes", d.from_minutes),
    to_minutes: num(r, "to_minutes", d.to_minutes),
    days: Array.from({ length: 7 }, (_, i) => days[i] === true),
    idle_threshold_minutes: num(r, "idle_threshold_minutes", d.idle_threshold_minutes),
  };
}

/** The six screen fields of a `ClientPrefs` answer, normalised into a complete patch. */
export function patchFromClientPrefs(prefs: unknown): UiPrefsPatch {
  const p = (typeof prefs === "object" && prefs !== null ? prefs : {}) as Loose;
  const f = FALLBACK_PREFS;
  return {
    always_on_top: bool(p, "always_on_top", f.always_on_top),
    notify_on_screenshot: bool(p, "notify_on_screenshot", f.notify_on_screenshot),
    notify_sound: bool(p, "notify_sound", f.notify_sound),
    notify_on_timer_toggle: bool(p, "notify_on_timer_toggle", f.notify_on_timer_toggle),
    dock_icon_mode: DOCK_MODES.includes(p.dock_icon_mode as string)
      ? (p.dock_icon_mode as DockIconMode)
      : f.dock_icon_mode,
    reminders: reminders(p.reminders),
  };
}

/** A change merged over the current record, keys in the record's own order. */
export function mergePatch(current: UiPrefsPatch, change: Partial<UiPrefsPatch>): UiPrefsPatch {
  const m = { ...current, ...change };
  return {
    always_on_top: m.always_on_top,
    notify_on_screenshot: m.notify_on_screenshot,
    notify_sound: m.notify_sound,
    notify_on_timer_toggle: m.notify_on_timer_toggle,
    dock_icon_mode: m.dock_icon_mode,
    reminders: reminders(m.reminders),
  };
}

/** The minutes field's text as a whole number above 0 ("2.5" is 2), or none. */
export function parseThresholdMinutes(text: string): number | null {
  const n = parseInt(text, 10);
  return Number.isFinite(n) && n > 0 ? n : null;
}
