// The footer's status line: one state, chosen in order.

export type Online = "unknown" | "online" | "offline";

export type StatusKind = "connecting" | "offline" | "sync-error" | "period-locked" | "synced";

export interface StatusLineState {
  online: Online;
  syncError: boolean;
  periodLocked: boolean;
}

export function statusKind(s: StatusLineState): StatusKind {
  if (s.online === "unknown") return "connecting";
  if (s.online === "offline") return "offline";
  if (s.syncError) return "sync-error";
  if (s.periodLocked) return "period-locked";
  return "synced";
}

export const PERIOD_LOCKED_TOOLTIP =
  "Some tracked time falls in a period your organization has closed. It stays saved and uploads once a manager " +
  "unlocks the period.";

export const SYNC_ERROR_THRESHOLD = 3;
