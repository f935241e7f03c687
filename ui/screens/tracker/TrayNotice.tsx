import { useBackendEvent } from "../../shared/useBackendEvent";

export const TRAY_NOTICE_KEY = "tray-notice-shown";

// Subscribed only while the notice was never handled; it comes at most once per page storage.
export function TrayNotice({ notify }: { notify: (body: string) => void }) {
  useBackendEvent("hid-to-tray", () => {
    if (localStorage.getItem(TRAY_NOTICE_KEY) === "1") return;
    localStorage.setItem(TRAY_NOTICE_KEY, "1");
    notify("Kelvaro is still running in your menu bar.");
  });
  return null;
}
