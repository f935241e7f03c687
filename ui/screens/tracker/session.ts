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

export type TopBanner =
  | "listener-stopped"
  | "accessibility-restart"
  | "screen-recording-restart"
  | "no-x-display"
  | "no-activity-source"
  | "screenshots-unavailable"
  | null;

/** At most one banner shows: the first that applies. */
export function topBanner(flags: {
  listenerStopped: boolean;
  accessibilityRestartNeeded: boolean;
  screenRecordingRestartNeeded: boolean;
  /** No X display can be opened ("input-display-missing"). */
  xDisplayMissing?: boolean;
  /** The desktop reports no idle time either ("desktop-idle-missing"). */
  desktopIdleMissing?: boolean;
  /** No capture back-end of this desktop works ("screenshots-unavailable"). */
  screenshotsUnavailable?: boolean;
}): TopBanner {
  if (flags.listenerStopped) return "listener-stopped";
  if (flags.accessibilityRestartNeeded) return "accessibility-restart";
  if (flags.screenRecordingRestartNeeded) return "screen-recording-restart";
  if (flags.xDisplayMissing) return flags.desktopIdleMissing ? "no-activity-source" : "no-x-display";
  if (flags.screenshotsUnavailable) return "screenshots-unavailable";
  return null;
}

export const TOP_BANNER_TEXT: Readonly<Record<Exclude<TopBanner, null>, string>> = {
  "listener-stopped": "Activity tracking stopped unexpectedly. Please restart the app.",
  "accessibility-restart": "Permission granted — quit and reopen Kelvaro to apply",
  "screen-recording-restart": "Screen Recording granted — quit and reopen to activate screenshots",
  "no-x-display": "No X display: activity comes from the desktop's idle time, without the keyboard and mouse split",
  "no-activity-source": "No X display and no idle time from this desktop: Kelvaro cannot see your keyboard or mouse",
  "screenshots-unavailable": "Screenshots cannot be taken on this desktop",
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
