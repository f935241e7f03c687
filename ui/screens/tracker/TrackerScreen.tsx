// The main window's root: who is signed in (sign-in form or tracker view), the page-drawn title bar, the notices
// and notifications, the update banner and the guard on closing.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { invoke } from "../../shared/bridge";
import { isPermissionGranted, requestPermission, sendNotification } from "../../shared/notifications";
import { Spinner } from "../../shared/Spinner";
import { TitleBar } from "../../shared/TitleBar";
import { useModalKeyboard } from "../../shared/modalKeyboard";
import { useBackendEvent } from "../../shared/useBackendEvent";
import { LoginScreen } from "../login/LoginScreen";
import { WarningTriangle } from "./icons";
import {
  closeNeedsConfirmation,
  installPercent,
  TOP_BANNER_TEXT,
  topBanner,
  unsyncedItemsLabel,
  updateBannerState,
  type CloseRequest,
  type UpdateProgress,
} from "./session";
import { TrackerView } from "./TrackerView";
import type { User } from "./types";

export const TRAY_NOTICE_KEY = "tray-notice-shown";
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

  // Never drawn, so kept out of the render state.
  const notificationsAllowed = useRef(false);
  const switches = useRef<NotifySwitches>({ notify_on_screenshot: true, notify_sound: true, notify_on_timer_toggle: true });
  const lastRunning = useRef<boolean | undefined>(undefined);
  const alive = useRef(true);
  const [trayNoticePending] = useState(() => localStorage.getItem(TRAY_NOTICE_KEY) !== "1");

  const notify = (body: string, silent = false) => {
    if (notificationsAllowed.current) sendNotification("Kelvaro", { body, silent });
  };
  const readPrefs = () =>
    invoke<NotifySwitches>("cmd_get_client_prefs").then((p) => {
      if (!alive.current || !p) return;
      switches.current = {
        notify_on_screenshot: p.notify_on_screenshot,
        notify_sound: p.notify_sound,
        notify_on_timer_toggle: p.notify_on_timer_toggle,
      };
    }, () => {});

  useEffect(() => {
    alive.current = true;
    invoke<boolean>("cmd_draws_own_titlebar").then((own) => alive.current && setOwnTitleBar(own === true), () => {});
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
    invoke<string | null>("cmd_get_pending_update").then((v) => {
      if (alive.current && typeof v === "string" && v !== "") {
        setPendingVersion(v);
        setDismissed(false);
      }
    }, () => {});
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
  });
  useBackendEvent("accessibility-needs-restart", () => setAccessibilityRestart(true));
  useBackendEvent("screen-recording-needs-restart", () => {
    setScreenRecordingRequested(false);
    setScreenRecordingRestart(true);
  });
  useBackendEvent("listener-died", () => setListenerStopped(true));
  useBackendEvent("reminder-due", () => notify("You haven't tracked any time recently. Start the timer?"));
  useBackendEvent("screenshot-taken", () => {
    if (switches.current.notify_on_screenshot) notify("Screenshot taken", !switches.current.notify_sound);
  });
  useBackendEvent("user-updated", () => {
    invoke("cmd_get_current_user").then((u) => alive.current && setUser(asUser(u)), () => {});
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
  });
  const bannerState = updateBannerState({ pendingVersion, dismissed, installing, installError });

  return (
    <div className="relative flex h-screen w-screen flex-col overflow-hidden bg-white">
      {ownTitleBar && <TitleBar />}
      {loading ? (
        <div className="flex min-h-0 flex-1 items-center justify-center bg-[#0f172a]">
          <Spinner size={20} colour="accent" />
        </div>
      ) : (
        <>
          {banner && <TopBanner kind={banner} />}
          <div className="relative min-h-0 flex-1">
            {user ? (
              <TrackerView
                key={user.remote_id}
                user={user}
                onLogout={() => setUser(null)}
              />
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

// Subscribed only while the notice was never handled; it comes at most once per page storage.
function TrayNotice({ notify }: { notify: (body: string) => void }) {
  useBackendEvent("hid-to-tray", () => {
    if (localStorage.getItem(TRAY_NOTICE_KEY) === "1") return;
    localStorage.setItem(TRAY_NOTICE_KEY, "1");
    notify("Kelvaro is still running in your menu bar.");
  });
  return null;
}

// The banners take their own rows of the window's column, so the view between them loses height instead of controls.
function TopBanner({ kind }: { kind: Exclude<ReturnType<typeof topBanner>, null> }) {
  const red = kind === "listener-stopped";
  return (
    <div
      role="alert"
      className={`top-banner flex shrink-0 items-center gap-[8px] border-b px-[12px] py-[8px] ${
        red ? "border-[#4a0a0a] bg-[#1e0808]" : "border-[#4a2e0a] bg-[#1e1208]"
      }`}
    >
      <WarningTriangle size={14} className={red ? "shrink-0 text-[#f87171]" : "shrink-0 text-[#f59e0b]"} />
      <span title={TOP_BANNER_TEXT[kind]} className={`min-w-0 flex-1 text-[12px] ${red ? "text-[#f87171]" : "text-[#f59e0b]"}`}>
        {TOP_BANNER_TEXT[kind]}
      </span>
      <button
        type="button"
        onClick={() => void invoke("cmd_stop_and_quit").catch(() => {})}
        className={`shrink-0 cursor-pointer rounded-[6px] px-[8px] py-[4px] text-[11px] font-semibold transition-colors ${
          red ? "bg-[#e24a3f] text-white hover:bg-[#c93d32]" : "bg-[#f59e0b] text-[#0f172a] hover:bg-[#fbbf24]"
        }`}
      >
        Quit App
      </button>
    </div>
  );
}

function UpdateBanner(props: {
  state: "installing" | "failed" | "offer";
  version: string;
  percent: number | null;
  error: string | null;
  onInstall: () => void;
  onDismiss: () => void;
}) {
  const { state, version, percent, error, onInstall, onDismiss } = props;
  const dismiss = (
    <button
      type="button"
      aria-label="Dismiss"
      onClick={onDismiss}
      className="h-[28px] w-[28px] shrink-0 cursor-pointer rounded-full text-[16px] text-[#64748b] transition-colors hover:bg-[#f1f5f9] hover:text-[#0f172a]"
    >
      ×
    </button>
  );
  return (
    <div
      data-update-banner={state}
      className="update-banner mx-[12px] mb-[12px] flex shrink-0 items-center gap-[12px] rounded-[22px] border border-[#dbe5f3] bg-[linear-gradient(to_bottom,#ffffff,#f4f8ff)] px-[14px] py-[10px] shadow-[0_12px_30px_rgba(15,23,42,0.18)]"
    >
      {state === "installing" ? (
        <>
          <div className="flex h-[36px] w-[36px] shrink-0 items-center justify-center rounded-full bg-[#eaf3ff]">
            <Spinner size={16} colour="accent" />
          </div>
          <div className="min-w-0 flex-1">
            <div className="flex items-center justify-between text-[12px] font-semibold text-[#0f172a]">
              <span>Installing update</span>
              {percent !== null && <span className="text-[#0083fe]">{percent}%</span>}
            </div>
            <div className="mt-[6px] h-[8px] overflow-hidden rounded-full bg-[#dbe7f7]">
              <div
                data-progress-fill=""
                className="h-full rounded-full bg-[#0083fe] transition-[width] duration-300"
                style={{ width: `${percent ?? 100}%` }}
              />
            </div>
            <p className="banner-detail mt-[6px] text-[11px] text-[#64748b]">
              {percent !== null ? "Downloading the latest desktop build." : "Preparing update files."}
            </p>
            <p className="banner-detail mt-[2px] text-[9px] tracking-wide text-[#64748b] uppercase">App will restart automatically</p>
          </div>
        </>
      ) : state === "failed" ? (
        <>
          <div className="min-w-0 flex-1">
            <p className="text-[12px] font-semibold text-[#9f1f35]">Update failed</p>
            <p className="truncate text-[11px] text-[#b45364]">{error}</p>
          </div>
          <button
            type="button"
            onClick={onInstall}
            className="shrink-0 cursor-pointer rounded-full bg-[#0083fe] px-[14px] py-[6px] text-[12px] font-semibold text-white transition-colors hover:bg-[#0070e0]"
          >
            Retry
          </button>
          {dismiss}
        </>
      ) : (
        <>
          <div className="min-w-0 flex-1">
            <p title={`New version v${version} available`} className="banner-title text-[12px] font-semibold text-[#0f172a]">
              New version v{version} available
            </p>
            <p className="banner-detail text-[11px] text-[#64748b]">A fresh desktop build is ready to install.</p>
          </div>
          <button
            type="button"
            onClick={onInstall}
            className="shrink-0 cursor-pointer rounded-full bg-[#0083fe] px-[14px] py-[6px] text-[12px] font-semibold text-white transition-colors hover:bg-[#0070e0]"
          >
            Update now
          </button>
          {dismiss}
        </>
      )}
    </div>
  );
}

// The two dialogs of this screen lie above the view's own and hold the keyboard as they do.
function Scrim(props: { label: string; className: string; onEscape: () => void; children: ReactNode }) {
  const { label, className, onEscape, children } = props;
  const panel = useRef<HTMLDivElement>(null);
  useModalKeyboard(panel, 60, onEscape);
  return (
    <div className="fixed inset-0 z-[60] flex items-center justify-center bg-[#0f172a]/40 p-[12px] backdrop-blur-[2px]">
      <div ref={panel} role="dialog" aria-modal="true" aria-label={label} tabIndex={-1} className={`max-h-full overflow-y-auto outline-none ${className}`}>
        {children}
      </div>
    </div>
  );
}

function PermissionsDialog(props: { accessibility: boolean; screenRecording: boolean; onEscape: () => void; onSkip: () => void }) {
  const rows: { label: string; text: string; command: string }[] = [];
  if (props.accessibility)
    rows.push({ label: "Accessibility", text: "Required to track keyboard and mouse activity", command: "cmd_open_accessibility_settings" });
  if (props.screenRecording)
    rows.push({
      label: "Screen Recording",
      text: "Required to capture periodic screenshots",
      command: "cmd_open_screen_recording_settings",
    });
  return (
    <Scrim
      label="Permissions Required"
      onEscape={props.onEscape}
      className="flex w-[340px] max-w-full flex-col gap-[12px] rounded-[16px] border border-[#dbe5f3] bg-white p-[20px]"
    >
        <div className="flex items-center gap-[10px]">
          <div className="flex h-[24px] w-[24px] items-center justify-center rounded-[6px] bg-[#f59e0b] text-white">
            <WarningTriangle size={14} />
          </div>
          <h2 className="flex-1 text-[14px] font-semibold text-[#0f172a]">Permissions Required</h2>
          <button type="button" aria-label="Skip for now" onClick={props.onSkip} className="cursor-pointer text-[16px] text-[#64748b] hover:text-[#0f172a]">
            ×
          </button>
        </div>
        <p className="text-[12px] text-[#475569]">Grant the following permissions, then restart the app.</p>
        {rows.map((r, i) => (
          <div key={r.label} className="flex items-center gap-[10px] rounded-[11px] border border-[#dbe5f3] bg-[#f3f7ff] px-[12px] py-[8px]">
            <div className="min-w-0 flex-1">
              <p className="text-[12px] font-semibold text-[#0f172a]">{r.label}</p>
              <p className="text-[11px] text-[#64748b]">{r.text}</p>
            </div>
            <button
              data-autofocus={i === 0 ? "" : undefined}
              type="button"
              onClick={() => void invoke(r.command).catch((e: unknown) => console.error(`${r.command} failed`, e))}
              className="cursor-pointer rounded-full bg-[#0083fe] px-[12px] py-[4px] text-[11px] font-semibold text-white hover:bg-[#0070e0]"
            >
              Open
            </button>
          </div>
        ))}
        <p className="text-[11px] text-[#64748b]">macOS requires an app restart after granting permissions.</p>
        <button
          type="button"
          onClick={() => void invoke("cmd_stop_and_quit").catch((e: unknown) => console.error("cmd_stop_and_quit failed", e))}
          className="h-[40px] w-full cursor-pointer rounded-full bg-[#0f172a] text-[12px] font-semibold text-white hover:bg-[#1e293b]"
        >
          Quit App
        </button>
    </Scrim>
  );
}

function CloseDialog(props: {
  request: CloseRequest;
  quitting: boolean;
  onEscape: () => void;
  onGoBack: () => void;
  onStopAndQuit: () => void;
  onForceQuit: () => void;
}) {
  const { request, quitting } = props;
  const goBackPrimary = !request.timer_running && request.unsynced_count > 0;
  const primary =
    "flex h-[40px] w-full cursor-pointer items-center justify-center gap-[8px] rounded-full bg-[#0083fe] text-[12px] font-semibold text-white transition-colors hover:bg-[#0070e0] disabled:cursor-not-allowed disabled:opacity-50";
  const quiet =
    "h-[40px] w-full cursor-pointer rounded-full border border-[#cbd5e1] bg-white text-[12px] font-semibold text-[#475569] transition-colors hover:text-[#0f172a] disabled:cursor-not-allowed disabled:opacity-50";
  return (
    <Scrim
      label="Before you close"
      onEscape={props.onEscape}
      className="flex w-[320px] max-w-full flex-col gap-[12px] rounded-[16px] border border-[#dbe5f3] bg-white p-[20px]"
    >
        <div className="flex items-center gap-[10px]">
          <div className="h-[24px] w-[24px] rounded-[6px] bg-[#0083fe]" />
          <h2 className="text-[14px] font-semibold text-[#0f172a]">Before you close</h2>
        </div>
        {request.timer_running && (
          <div className="rounded-[11px] border border-[#fce7b8] bg-[#fef9ec] px-[12px] py-[8px]">
            <p className="text-[12px] font-semibold text-[#b45309]">Timer is still running</p>
            <p className="text-[11px] text-[#a16207]">The current session will be saved when you stop.</p>
          </div>
        )}
        {request.unsynced_count > 0 && (
          <div className="rounded-[11px] border border-[#dbe5f3] bg-[#f3f7ff] px-[12px] py-[8px]">
            <p className="text-[12px] font-semibold text-[#0083fe]">{unsyncedItemsLabel(request.unsynced_count)}</p>
            <p className="text-[11px] text-[#64748b]">They will sync automatically next time you open the app.</p>
          </div>
        )}
        <div className="flex flex-col gap-[8px]">
          {request.timer_running && (
            <button data-autofocus="" type="button" disabled={quitting} onClick={props.onStopAndQuit} className={primary}>
              {quitting ? (
                <>
                  <Spinner size={12} colour="white" />
                  Stopping...
                </>
              ) : (
                "Stop timer & close"
              )}
            </button>
          )}
          <button
            data-autofocus={goBackPrimary ? "" : undefined}
            type="button"
            disabled={quitting}
            onClick={props.onGoBack}
            className={goBackPrimary ? primary : quiet}
          >
            Go back
          </button>
          <button
            type="button"
            disabled={quitting}
            onClick={props.onForceQuit}
            className="h-[40px] w-full cursor-pointer rounded-full border border-[#cbd5e1] bg-white text-[12px] font-semibold text-[#475569] transition-colors hover:border-[#e24a3f] hover:text-[#c93d32] disabled:cursor-not-allowed disabled:opacity-50"
          >
            Close anyway
          </button>
        </div>
    </Scrim>
  );
}
