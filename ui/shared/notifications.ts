// Desktop notifications through the standard web interface, which the shell routes to the desktop.
import { viaBridge } from "./bridge";

/** Granted when the interface says so; while its state is still "default" the shell's service is asked. */
export async function isPermissionGranted(): Promise<boolean> {
  if (typeof Notification === "undefined") return false;
  if (Notification.permission !== "default") return Notification.permission === "granted";
  return viaBridge<boolean>((b) => b.notification.isPermissionGranted());
}

export function requestPermission(): Promise<NotificationPermission> {
  if (typeof Notification === "undefined") return Promise.resolve("denied");
  return Notification.requestPermission();
}

export function sendNotification(title: string, options: { body?: string; silent?: boolean } = {}): void {
  if (typeof Notification === "undefined") return;
  new Notification(title, { body: options.body, silent: options.silent });
}
