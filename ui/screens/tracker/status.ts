// The footer's status line: one state, chosen in order.

export type Online = "unknown" | "online" | "offline";

export type StatusKind =
  "connecting" | "offline" | "unreachable" | "sync-error" | "sync-retrying" | "period-locked" | "synced";

export interface StatusLineState {
  /** Whether the last probe reached the organisation's server. */
  online: Online;
  /** Whether this computer has a network at all, as the engine sees it. */
  networkUp: boolean;
  /** Failed sync cycles in a row; none since the last good one is 0. */
  syncFailures: number;
  periodLocked: boolean;
}

export const SYNC_ERROR_THRESHOLD = 3;

export function statusKind(s: StatusLineState): StatusKind {
  if (s.online === "unknown") return "connecting";
  // A server that does not answer while the network is there is the server's fault, not the member's connection.
  if (s.online === "offline") return s.networkUp ? "unreachable" : "offline";
  if (s.syncFailures >= SYNC_ERROR_THRESHOLD) return "sync-error";
  if (s.syncFailures > 0) return "sync-retrying";
  if (s.periodLocked) return "period-locked";
  return "synced";
}

export const PERIOD_LOCKED_TOOLTIP =
  "Some tracked time falls in a period your organization has closed. It stays saved and uploads once a manager " +
  "unlocks the period.";
