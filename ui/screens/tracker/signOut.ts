// What a sign-out deletes from this computer and what the dialog says of it.

/** What a sign-out deletes, as `cmd_get_sign_out_summary` counts it. */
export interface SignOutSummary {
  open_slots: number;
  slots: number;
  screenshots: number;
  idle_periods: number;
  notes: number;
}

export function isSignOutSummary(v: unknown): v is SignOutSummary {
  if (typeof v !== "object" || v === null) return false;
  const r = v as Record<string, unknown>;
  return ["open_slots", "slots", "screenshots", "idle_periods", "notes"].every(
    (k) => typeof r[k] === "number" && Number.isInteger(r[k]) && (r[k] as number) >= 0,
  );
}

const counted = (n: number, one: string, many: string) => (n === 1 ? `1 ${one}` : `${n} ${many}`);

/**
 * What the sign-out deletes, one line per kind that has any: the running session, then what has not reached the
 * server. Null while the counts are not known.
 */
export function signOutLosses(running: boolean, summary: SignOutSummary | null): string[] | null {
  if (summary === null) return null;
  const out: string[] = [];
  if (running) out.push("the running session (signing out stops it)");
  // The open row of a session the page does not see running (one the program recovered) is finished time too.
  const slots = summary.slots + (running ? 0 : summary.open_slots);
  if (slots > 0) out.push(counted(slots, "tracked time slot", "tracked time slots"));
  if (summary.screenshots > 0) out.push(counted(summary.screenshots, "screenshot", "screenshots"));
  if (summary.idle_periods > 0) out.push(counted(summary.idle_periods, "idle period", "idle periods"));
  if (summary.notes > 0) out.push(counted(summary.notes, "work note", "work notes"));
  return out;
}

export const SIGN_OUT_KEPT =
  "What the server already has stays on this computer, and so do your name, email address and organization.";
