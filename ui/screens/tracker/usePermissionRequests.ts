// What the desktop does not let the program do: the permissions it asks the member for (accessibility, screen
// recording), the restart a granted one needs, and the missing sources the top banner names.
import { useState } from "react";
import { useBackendEvent } from "../../shared/useBackendEvent";
import { topBanner } from "./session";

export function usePermissionRequests() {
  const [accessibility, setAccessibility] = useState(false);
  const [screenRecording, setScreenRecording] = useState(false);
  const [accessibilityRestart, setAccessibilityRestart] = useState(false);
  const [screenRecordingRestart, setScreenRecordingRestart] = useState(false);
  const [listenerStopped, setListenerStopped] = useState(false);
  const [xDisplayMissing, setXDisplayMissing] = useState(false);
  const [desktopIdleMissing, setDesktopIdleMissing] = useState(false);
  const [screenshotsUnavailable, setScreenshotsUnavailable] = useState(false);

  useBackendEvent("accessibility-required", () => setAccessibility(true));
  useBackendEvent("screen-recording-required", () => setScreenRecording(true));
  useBackendEvent("accessibility-granted", () => {
    setAccessibility(false);
    setAccessibilityRestart(false);
    setXDisplayMissing(false);
  });
  useBackendEvent("input-display-missing", () => setXDisplayMissing(true));
  useBackendEvent("desktop-idle-missing", () => setDesktopIdleMissing(true));
  useBackendEvent("desktop-idle-available", () => setDesktopIdleMissing(false));
  useBackendEvent("screenshots-unavailable", () => setScreenshotsUnavailable(true));
  useBackendEvent("screenshot-taken", () => setScreenshotsUnavailable(false));
  useBackendEvent("accessibility-needs-restart", () => setAccessibilityRestart(true));
  useBackendEvent("screen-recording-needs-restart", () => {
    setScreenRecording(false);
    setScreenRecordingRestart(true);
  });
  useBackendEvent("listener-died", () => setListenerStopped(true));

  return {
    /** The permissions the dialog asks for. */
    accessibility,
    screenRecording,
    banner: topBanner({
      listenerStopped,
      accessibilityRestartNeeded: accessibilityRestart,
      screenRecordingRestartNeeded: screenRecordingRestart,
      xDisplayMissing,
      desktopIdleMissing,
      screenshotsUnavailable,
    }),
    /** The member put the request off (Skip, or Escape). */
    skip: () => {
      setAccessibility(false);
      setScreenRecording(false);
    },
  };
}
