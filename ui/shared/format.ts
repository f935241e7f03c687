// Formatting helpers shared by the screens. All are pure; formatLocalDateTime uses the local time zone.

const pad2 = (n: number) => String(n).padStart(2, "0");

// Whole, non-negative seconds: a clock never shows fractions or a minus sign.
function whole(n: number): number {
  return Number.isFinite(n) && n > 0 ? Math.floor(n) : 0;
}

/** 3725 → "01:02:05"; hours are not capped (360000 → "100:00:00"). */
export function formatClock(totalSeconds: number): string {
  const s = whole(totalSeconds);
  return `${pad2(Math.floor(s / 3600))}:${pad2(Math.floor((s % 3600) / 60))}:${pad2(s % 60)}`;
}

/** 125 → "02:05"; minutes are not capped (3725 → "62:05"). */
export function formatMinutesSeconds(totalSeconds: number): string {
  const s = whole(totalSeconds);
  return `${pad2(Math.floor(s / 60))}:${pad2(s % 60)}`;
}

export interface DurationParts {
  value: string;
  unit: "min" | "hr";
}

/** Below an hour whole minutes (at least 1) in "min"; from an hour "H" or "H:MM" in "hr". */
export function formatDurationParts(totalSeconds: number): DurationParts {
  const s = whole(totalSeconds);
  if (s < 3600) return { value: String(Math.max(1, Math.floor(s / 60))), unit: "min" };
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  return { value: minutes === 0 ? String(hours) : `${hours}:${pad2(minutes)}`, unit: "hr" };
}

/** Minutes after midnight as "HH:MM" (545 → "09:05"). */
export function formatMinutesOfDay(minutes: number): string {
  const m = whole(minutes);
  return `${pad2(Math.floor(m / 60))}:${pad2(m % 60)}`;
}

/** "09:05" and "9:5" → 545; parts after the second are ignored; none for a missing, bad or out-of-range part. */
export function parseTimeOfDay(text: string): number | null {
  const parts = text.split(":");
  if (parts.length < 2) return null;
  const lead = (p: string) => {
    const m = /^\d+/.exec(p);
    return m ? parseInt(m[0], 10) : NaN;
  };
  const hour = lead(parts[0]);
  const minute = lead(parts[1]);
  if (!(hour >= 0 && hour <= 23) || !(minute >= 0 && minute <= 59)) return null;
  return hour * 60 + minute;
}

/** "2026-03-05T14:07:00Z" → "05.03.2026 15:07" in a zone one hour ahead; text that is no date comes back as is. */
export function formatLocalDateTime(text: string): string {
  const d = new Date(text);
  if (text === "" || Number.isNaN(d.getTime())) return text;
  return (
    `${pad2(d.getDate())}.${pad2(d.getMonth() + 1)}.${String(d.getFullYear()).padStart(4, "0")} ` +
    `${pad2(d.getHours())}:${pad2(d.getMinutes())}`
  );
}

/** Whole hours, ":" and two-digit minutes (90000 → "25:00"); anything but a finite positive number is 0:00. */
export function formatHoursMinutes(totalSeconds: number): string {
  const s = whole(totalSeconds);
  return `${Math.floor(s / 3600)}:${pad2(Math.floor((s % 3600) / 60))}`;
}

/** The main window's notice while it waits for the idle window to take over. */
export function idleLockMessage(waitedMs: number): string {
  return waitedMs < 4000
    ? "You're idle — respond in the idle window"
    : "Still waiting for your answer in the idle window";
}
