// Desktop notifications through the standard web interface, which the shell routes to the desktop.
import { invoke } from "./bridge";

export async function isPermissionGranted(): Promise<boolean> {
  if (typeof Notification === "undefined") return false;
  if (Notification.permission !== "default") return Notification.permission === "granted";
  return invoke<boolean>("notification:is_permission_granted");
}

export async function requestPermission(): Promise<NotificationPermission> {
  if (typeof Notification === "undefined") return "denied";
  return Notification.requestPermission();
}

export function sendNotification(title: string, options: { body?: string; silent?: boolean } = {}): void {
  if (typeof Notification === "undefined") return;
  new Notification(title, { body: options.body, silent: options.silent });
}
