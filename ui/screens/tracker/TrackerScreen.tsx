// The main window's root: who is signed in (sign-in form or tracker view), the page-drawn title bar, the notices
// and notifications, the update banner and the guard on closing.
import { useEffect, useRef, useState } from "react";
import { invoke } from "../../shared/bridge";
import { isPermissionGranted, requestPermission, sendNotification } from "../../shared/notifications";
import { Spinner } from "../../shared/Spinner";
import { TitleBar } from "../../shared/TitleBar";
import { useBackendEvent } from "../../shared/useBackendEvent";
import { LoginScreen } from "../login/LoginScreen";
import { CloseDialog } from "./CloseDialog";
import { PermissionsDialog } from "./PermissionsDialog";
import {
  closeNeedsConfirmation,
  installPercent,
  topBanner,
  updateBannerState,
  type CloseRequest,
  type UpdateProgress,
} from "./session";
import { TopBanner } from "./TopBanner";
import { TrackerView } from "./TrackerView";
import { TRAY_NOTICE_KEY, TrayNotice } from "./TrayNotice";
import type { User } from "./types";
import { UpdateBanner } from "./UpdateBanner";

export const SESSION_ENDED = "Your session has ended. Please sign in again — your tracked time is kept.";

interface NotifySwitches {
  notify_on_screenshot: boolean;
  notify_sound: boolean;
  notify_on_timer_toggle: boolean;
}

const asUser = (v: unknown): User | null => (v && typeof v === "object" ? (v as User) : null);

export function TrackerScreen() {
  const [user, setUser] = useState<User | null>(null);
  const [expired, setExpired] = useState(false);
  const [loading, setLoading] = useState(true);
  const [ownTitleBar, setOwnTitleBar] = useState(() => /win/i.test(navigator.userAgent));
  const [pendingVersion, setPendingVersion] = useState<string | null>(null);
  const [dismissed, setDismissed] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState<UpdateProgress | null>(null);
  const [installError, setInstallError] = useState<string | null>(null);
  const [closeRequest, setCloseRequest] = useState<CloseRequest | null>(null);
  const [quitting, setQuitting] = useState(false);
  const [accessibilityRequested, setAccessibilityRequested] = useState(false);
  const [screenRecordingRequested, setScreenRecordingRequested] = useState(false);
  const [accessibilityRestart, setAccessibilityRestart] = useState(false);
  const [screenRecordingRestart, setScreenRecordingRestart] = useState(false);
  const [listenerStopped, setListenerStopped] = useState(false);
  const [xDisplayMissing, setXDisplayMissing] = useState(false);
  const [desktopIdleMissing, setDesktopIdleMissing] = useState(false);
  const [screenshotsUnavailable, setScreenshotsUnavailable] = useState(false);

  // Never drawn, so kept out of the render state.
  const notificationsAllowed = useRef(false);
  const switches = useRef<NotifySwitches>({
    notify_on_screenshot: true,
    notify_sound: true,
    notify_on_timer_toggle: true,
  });
  const lastRunning = useRef<boolean | undefined>(undefined);
  const alive = useRef(true);
  const [trayNoticePending] = useState(() => localStorage.getItem(TRAY_NOTICE_KEY) !== "1");

  const notify = (body: string, silent = false) => {
    if (notificationsAllowed.current) sendNotification("Kelvaro", { body, silent });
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
      () => {},
    );

  useEffect(() => {
    alive.current = true;
    invoke<boolean>("cmd_draws_own_titlebar").then(
      (own) => alive.current && setOwnTitleBar(own === true),
      () => {},
    );
    invoke("cmd_get_current_user").then(
      (u) => {
        if (!alive.current) return;
        setUser(asUser(u));
        setLoading(false);
      },
      () => {
        if (!alive.current) return;
        setUser(null);
        setLoading(false);
      },
    );
    (async () => {
      try {
        if (await isPermissionGranted()) return true;
        return (await requestPermission()) !== "denied";
      } catch {
        return true;
      }
    })().then((allowed) => {
      notificationsAllowed.current = allowed;
    });
    readPrefs();
    invoke<{ is_running: boolean }>("cmd_get_timer_state").then((s) => {
      if (lastRunning.current === undefined && s) lastRunning.current = s.is_running;
    });
    return () => {
      alive.current = false;
    };
  }, []);

  useBackendEvent("client-prefs-changed", () => void readPrefs());
  useBackendEvent<string>("update-available", (e) => {
    setPendingVersion(e.payload);
    setDismissed(false);
  });
  // Asked after the subscription above, so a version found in between is not missed.
  useEffect(() => {
    invoke<string | null>("cmd_get_pending_update").then(
      (v) => {
        if (alive.current && typeof v === "string" && v !== "") {
          setPendingVersion(v);
          setDismissed(false);
        }
      },
      () => {},
    );
  }, []);
  useBackendEvent<UpdateProgress>("update-progress", (e) => setProgress(e.payload));
  useBackendEvent<CloseRequest>("close-requested-with-unsynced", (e) =>
    setCloseRequest(closeNeedsConfirmation(e.payload) ? e.payload : null),
  );
  useBackendEvent("accessibility-required", () => setAccessibilityRequested(true));
  useBackendEvent("screen-recording-required", () => setScreenRecordingRequested(true));
  useBackendEvent("accessibility-granted", () => {
    setAccessibilityRequested(false);
    setAccessibilityRestart(false);
    setXDisplayMissing(false);
  });
  useBackendEvent("input-display-missing", () => setXDisplayMissing(true));
  useBackendEvent("desktop-idle-missing", () => setDesktopIdleMissing(true));
  useBackendEvent("desktop-idle-available", () => setDesktopIdleMissing(false));
  useBackendEvent("screenshots-unavailable", () => setScreenshotsUnavailable(true));
  useBackendEvent("accessibility-needs-restart", () => setAccessibilityRestart(true));
  useBackendEvent("screen-recording-needs-restart", () => {
    setScreenRecordingRequested(false);
    setScreenRecordingRestart(true);
  });
  useBackendEvent("listener-died", () => setListenerStopped(true));
  useBackendEvent("reminder-due", () => notify("You haven't tracked any time recently. Start the timer?"));
  useBackendEvent("screenshot-taken", () => {
    setScreenshotsUnavailable(false);
    if (switches.current.notify_on_screenshot) notify("Screenshot taken", !switches.current.notify_sound);
  });
  useBackendEvent("user-updated", () => {
    invoke("cmd_get_current_user").then(
      (u) => alive.current && setUser(asUser(u)),
      () => {},
    );
  });
  useBackendEvent("session-expired", () => {
    // An expired token is no reason to lose tracked time: this sign-out keeps the unsent records for the next
    // sign-in of the same member.
    const signOut = () => {
      if (!alive.current) return;
      setUser(null);
      setExpired(true);
    };
    invoke("cmd_logout", { keepData: true }).then(signOut, signOut);
  });
  useBackendEvent<{ is_running: boolean }>("timer-tick", (e) => {
    const now = e.payload.is_running;
    const before = lastRunning.current;
    lastRunning.current = now;
    if (before !== undefined && before !== now && switches.current.notify_on_timer_toggle)
      notify(now ? "Timer started" : "Timer stopped");
  });

  // A new member gets a profile refresh; a focus of the window asks again (the backend limits how often).
  const remoteId = user?.remote_id;
  useEffect(() => {
    if (remoteId === undefined) return;
    invoke("cmd_refresh_user").catch(() => {});
    const onFocus = () => void invoke("cmd_refresh_user").catch(() => {});
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [remoteId]);

  const escape = () => {
    setCloseRequest(null);
    setAccessibilityRequested(false);
    setScreenRecordingRequested(false);
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") escape();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  const install = () => {
    setInstalling(true);
    setProgress(null);
    setInstallError(null);
    invoke("cmd_download_and_install").then(
      () => alive.current && setInstalling(false),
      (reason: unknown) => {
        if (!alive.current) return;
        setInstallError(String(reason));
        setInstalling(false);
      },
    );
  };

  const quit = (command: "cmd_stop_and_quit" | "cmd_force_quit") => {
    setQuitting(true);
    invoke(command).catch((reason: unknown) => {
      console.error(`${command} failed`, reason);
      if (alive.current) setQuitting(false);
    });
  };

  const banner = topBanner({
    listenerStopped,
    accessibilityRestartNeeded: accessibilityRestart,
    screenRecordingRestartNeeded: screenRecordingRestart,
    xDisplayMissing,
    desktopIdleMissing,
    screenshotsUnavailable,
  });
  const bannerState = updateBannerState({ pendingVersion, dismissed, installing, installError });

  return (
    <div className="relative flex h-screen w-screen flex-col overflow-hidden bg-white">
      {ownTitleBar && <TitleBar />}
      {loading ? (
        <div className="flex min-h-0 flex-1 items-center justify-center bg-ink">
          <Spinner size={20} colour="accent" />
        </div>
      ) : (
        <>
          {banner && <TopBanner kind={banner} />}
          <div className="relative min-h-0 flex-1">
            {user ? (
              <TrackerView key={user.remote_id} user={user} onLogout={() => setUser(null)} />
            ) : (
              <LoginScreen
                notice={expired ? SESSION_ENDED : undefined}
                onLogin={(u) => {
                  setExpired(false);
                  setUser(asUser(u));
                }}
              />
            )}
          </div>
          {bannerState !== "hidden" && (
            <UpdateBanner
              state={bannerState}
              version={pendingVersion ?? ""}
              percent={installPercent(progress)}
              error={installError}
              onInstall={install}
              onDismiss={() => setDismissed(true)}
            />
          )}
          {user && (accessibilityRequested || screenRecordingRequested) && (
            <PermissionsDialog
              accessibility={accessibilityRequested}
              screenRecording={screenRecordingRequested}
              onEscape={escape}
              onSkip={() => {
                setAccessibilityRequested(false);
                setScreenRecordingRequested(false);
              }}
            />
          )}
          {closeNeedsConfirmation(closeRequest) && (
            <CloseDialog
              request={closeRequest!}
              quitting={quitting}
              onEscape={escape}
              onGoBack={() => setCloseRequest(null)}
              onStopAndQuit={() => quit("cmd_stop_and_quit")}
              onForceQuit={() => quit("cmd_force_quit")}
            />
          )}
        </>
      )}
      {trayNoticePending && <TrayNotice notify={notify} />}
    </div>
  );
}
