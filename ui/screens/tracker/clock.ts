// The clock between ticks and the tray's update rhythm.

/** The displayed seconds after a tick: a stopped timer or a lower total takes the backend's value at once. */
export function displayAfterTick(totalSecs: number, isRunning: boolean, displayed: number): number {
  return !isRunning || totalSecs < displayed ? totalSecs : displayed;
}

/** Never more than one second ahead of the last tick, however late the next one is. */
export function interpolatedSeconds(base: number, baseAtMs: number, nowMs: number): number {
  return base + Math.min(Math.floor((nowMs - baseAtMs) / 1000), 1);
}

export const TRAY_UPDATE_INTERVAL_MS = 10_000;

export interface TrayUpdate {
  atMs: number;
  running: boolean;
}

export function trayUpdateDue(last: TrayUpdate | null, isRunning: boolean, nowMs: number): boolean {
  return last === null || last.running !== isRunning || nowMs - last.atMs >= TRAY_UPDATE_INTERVAL_MS;
}

/** The page's current time as the notes' "since" mark: RFC 3339 UTC with milliseconds. */
export function sessionMark(nowMs: number): string {
  return new Date(nowMs).toISOString();
}
