// The main window's root: who is signed in (sign-in form or tracker view), the page-drawn title bar, the notices
// and notifications, the update banner and the guard on closing. Each concern is a hook beside this file; the
// screen lays them out.
import { useEffect, useState } from "react";
import { invoke } from "../../shared/bridge";
import { Spinner } from "../../shared/Spinner";
import { TitleBar } from "../../shared/TitleBar";
import { useAlive } from "../../shared/useAlive";
import { LoginScreen } from "../login/LoginScreen";
import { CloseDialog } from "./CloseDialog";
import { PermissionsDialog } from "./PermissionsDialog";
import { TopBanner } from "./TopBanner";
import { TrackerView } from "./TrackerView";
import { TRAY_NOTICE_KEY, TrayNotice } from "./TrayNotice";
import { UpdateBanner } from "./UpdateBanner";
import { useAccount } from "./useAccount";
import { useCloseGuard } from "./useCloseGuard";
import { useNotifications } from "./useNotifications";
import { usePermissionRequests } from "./usePermissionRequests";
import { useUpdateInstall } from "./useUpdateInstall";

export const SESSION_ENDED = "Your session has ended. Please sign in again — your tracked time is kept.";

// Whether the page draws the window's title bar: guessed from the platform until the shell says.
function useOwnTitleBar(): boolean {
  const [own, setOwn] = useState(() => /win/i.test(navigator.userAgent));
  const alive = useAlive();
  useEffect(() => {
    invoke<boolean>("cmd_draws_own_titlebar").then(
      (answer) => alive.current && setOwn(answer === true),
      // The guess stands: a window without a page-drawn bar still has the desktop's.
      () => {},
    );
  }, [alive]);
  return own;
}

export function TrackerScreen() {
  const ownTitleBar = useOwnTitleBar();
  const account = useAccount();
  const notify = useNotifications();
  const update = useUpdateInstall();
  const permissions = usePermissionRequests();
  const close = useCloseGuard();
  const [trayNoticePending] = useState(() => localStorage.getItem(TRAY_NOTICE_KEY) !== "1");

  // Escape answers the open dialog as going back (the close) or putting it off (the permissions).
  const escape = () => {
    close.goBack();
    permissions.skip();
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") escape();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
    // The handlers it calls only set state, so the first ones serve for good.
  }, []);

  const { user } = account;
  return (
    <div className="relative flex h-screen w-screen flex-col overflow-hidden bg-white">
      {ownTitleBar && <TitleBar />}
      {account.loading ? (
        <div className="flex min-h-0 flex-1 items-center justify-center bg-ink">
          <Spinner size={20} colour="accent" />
        </div>
      ) : (
        <>
          {permissions.banner && <TopBanner kind={permissions.banner} />}
          <div className="relative min-h-0 flex-1">
            {user ? (
              <TrackerView key={user.remote_id} user={user} onLogout={account.signedOut} />
            ) : (
              <LoginScreen notice={account.expired ? SESSION_ENDED : undefined} onLogin={account.signedIn} />
            )}
          </div>
          {update.state !== "hidden" && (
            <UpdateBanner
              state={update.state}
              version={update.version}
              percent={update.percent}
              error={update.error}
              onInstall={update.install}
              onDismiss={update.dismiss}
            />
          )}
          {user && (permissions.accessibility || permissions.screenRecording) && (
            <PermissionsDialog
              accessibility={permissions.accessibility}
              screenRecording={permissions.screenRecording}
              onEscape={escape}
              onSkip={permissions.skip}
            />
          )}
          {close.request && (
            <CloseDialog
              request={close.request}
              quitting={close.quitting}
              onEscape={escape}
              onGoBack={close.goBack}
              onStopAndQuit={close.stopAndQuit}
              onForceQuit={close.forceQuit}
            />
          )}
        </>
      )}
      {trayNoticePending && <TrayNotice notify={notify} />}
    </div>
  );
}
