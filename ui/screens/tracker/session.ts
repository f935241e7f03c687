// Decisions of the tracker screen's frame: the close dialog, the top banner and the update banner.

export interface CloseRequest {
  unsynced_count: number;
  timer_running: boolean;
}

export interface UpdateProgress {
  downloaded: number;
  total: number;
}

export function closeNeedsConfirmation(request: CloseRequest | null): boolean {
  return request !== null && (request.timer_running || request.unsynced_count > 0);
}

export function unsyncedItemsLabel(count: number): string {
  return `${count} unsynced ${count === 1 ? "item" : "items"}`;
}

export type TopBanner = "listener-stopped" | "accessibility-restart" | "screen-recording-restart" | null;

/** At most one banner shows: the first that applies. */
export function topBanner(flags: {
  listenerStopped: boolean;
  accessibilityRestartNeeded: boolean;
  screenRecordingRestartNeeded: boolean;
}): TopBanner {
  if (flags.listenerStopped) return "listener-stopped";
  if (flags.accessibilityRestartNeeded) return "accessibility-restart";
  if (flags.screenRecordingRestartNeeded) return "screen-recording-restart";
  return null;
}

export const TOP_BANNER_TEXT: Readonly<Record<Exclude<TopBanner, null>, string>> = {
  "listener-stopped": "Activity tracking stopped unexpectedly. Please restart the app.",
  "accessibility-restart": "Permission granted — quit and reopen Kelvaro to apply",
  "screen-recording-restart": "Screen Recording granted — quit and reopen to activate screenshots",
};

/** The install percentage, known only while the stored progress announces a length. */
export function installPercent(progress: UpdateProgress | null): number | null {
  if (!progress || !(progress.total > 0)) return null;
  return Math.round((progress.downloaded / progress.total) * 100);
}

export type UpdateBannerState = "hidden" | "installing" | "failed" | "offer";

export function updateBannerState(s: {
  pendingVersion: string | null;
  dismissed: boolean;
  installing: boolean;
  installError: string | null;
}): UpdateBannerState {
  if (s.pendingVersion === null || s.dismissed) return "hidden";
  if (s.installing) return "installing";
  if (s.installError !== null) return "failed";
  return "offer";
}
