// The desktop notifications the main window sends: reminders, screenshots taken and the timer started or stopped,
// each as the member's switches say, once the desktop allows them.
import { useEffect, useRef } from "react";
import { invoke } from "../../shared/bridge";
import { isPermissionGranted, requestPermission, sendNotification } from "../../shared/notifications";
import { useAlive } from "../../shared/useAlive";
import { useBackendEvent } from "../../shared/useBackendEvent";

interface NotifySwitches {
  notify_on_screenshot: boolean;
  notify_sound: boolean;
  notify_on_timer_toggle: boolean;
}

/** Returns the sender, for notices of the page's own. */
export function useNotifications(): (body: string, silent?: boolean) => void {
  // Never drawn, so kept out of the render state.
  const allowed = useRef(false);
  const switches = useRef<NotifySwitches>({
    notify_on_screenshot: true,
    notify_sound: true,
    notify_on_timer_toggle: true,
  });
  const lastRunning = useRef<boolean | undefined>(undefined);
  const alive = useAlive();

  const notify = (body: string, silent = false) => {
    if (allowed.current) sendNotification("Kelvaro", { body, silent });
  };
  const readPrefs = () =>
    invoke<NotifySwitches>("cmd_get_client_prefs").then(
      (p) => {
        if (!alive.current || !p) return;
        switches.current = {
          notify_on_screenshot: p.notify_on_screenshot,
          notify_sound: p.notify_sound,
          notify_on_timer_toggle: p.notify_on_timer_toggle,
        };
      },
      // The switches keep what they were (at first all on); the next "client-prefs-changed" reads them again.
      () => {},
    );

  useEffect(() => {
    (async () => {
      try {
        if (await isPermissionGranted()) return true;
        return (await requestPermission()) !== "denied";
      } catch {
        return true;
      }
    })().then((ok) => {
      allowed.current = ok;
    });
    readPrefs();
    invoke<{ is_running: boolean }>("cmd_get_timer_state").then(
      (s) => {
        if (lastRunning.current === undefined && s) lastRunning.current = s.is_running;
      },
      // Unknown until the first tick, which then sets it without a notification.
      () => {},
    );
    // Once, on mount: the switches are read again only when they change.
  }, []);

  useBackendEvent("client-prefs-changed", () => void readPrefs());
  useBackendEvent("reminder-due", () => notify("You haven't tracked any time recently. Start the timer?"));
  useBackendEvent("screenshot-taken", () => {
    if (switches.current.notify_on_screenshot) notify("Screenshot taken", !switches.current.notify_sound);
  });
  useBackendEvent<{ is_running: boolean }>("timer-tick", (e) => {
    const now = e.payload.is_running;
    const before = lastRunning.current;
    lastRunning.current = now;
    if (before !== undefined && before !== now && switches.current.notify_on_timer_toggle)
      notify(now ? "Timer started" : "Timer stopped");
  });

  return notify;
}
