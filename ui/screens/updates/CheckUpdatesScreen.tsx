// The update check window: one check when it opens, the answer, and the installation of a newer version. After a
// successful installation the backend restarts the program, so the installation never answers with success.
import { useCallback, useEffect, useState, type ReactNode } from "react";
import { invoke, rejectionText } from "../../shared/bridge";
import { useAlive } from "../../shared/useAlive";
import { Spinner } from "../../shared/Spinner";
import { currentWindow } from "../../shared/window";

export interface UpdateCheckResult {
  currentVersion: string;
  updateAvailable: boolean;
  newVersion: string | null;
}

export type UpdatesState =
  | { kind: "checking" }
  | { kind: "result"; result: UpdateCheckResult }
  | { kind: "installing" }
  | { kind: "error"; text: string };

// The backend's answer when the build carries no update feed: checking again cannot help.
const NOT_CONFIGURED = "updates are not configured for this build";

/** What the window says of a failed check, and whether trying again can make a difference. */
export function updateErrorView(text: string): { heading: string; body: string; retry: boolean } {
  if (text.trim().toLowerCase() === NOT_CONFIGURED)
    return {
      heading: "Updates are not available",
      body: "This build of Kelvaro does not check for updates. Your organization provides new versions.",
      retry: false,
    };
  // The backend's texts are lower-case fragments; the window shows them as a sentence.
  const t = text.trim();
  const body =
    t === ""
      ? "Couldn't check for updates."
      : `${t.charAt(0).toUpperCase()}${t.slice(1)}${/[.!?]$/.test(t) ? "" : "."}`;
  return { heading: "Couldn't check for updates", body, retry: true };
}

// A close the shell refuses leaves the window open, where Close can be pressed again.
const close = () => {
  currentWindow.close().catch(() => {});
};

const BUTTON = "h-[44px] cursor-pointer rounded-full text-[14px] font-semibold";
const PRIMARY = `${BUTTON} bg-update-action text-white hover:bg-update-action-hover`;
const SECONDARY = `${BUTTON} border border-border bg-white text-ink hover:border-border-strong`;

function Working({ line }: { line: string }) {
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-[12px]">
      <Spinner size={20} colour="accent" />
      <p className="text-[14px] text-text-body">{line}</p>
    </div>
  );
}

function Answer({
  heading,
  body,
  bodyClass,
  buttons,
}: {
  heading: string;
  body: string;
  bodyClass: string;
  buttons: ReactNode;
}) {
  return (
    <div className="flex flex-1 flex-col justify-between">
      <div>
        <h1 className="mb-[8px] text-[18px] font-semibold">{heading}</h1>
        <p className={bodyClass}>{body}</p>
      </div>
      <div className="mt-[24px] flex gap-[8px]">{buttons}</div>
    </div>
  );
}

export function CheckUpdatesScreen() {
  const [state, setState] = useState<UpdatesState>({ kind: "checking" });
  const alive = useAlive();

  const check = useCallback(() => {
    setState({ kind: "checking" });
    invoke<UpdateCheckResult>("cmd_check_for_updates").then(
      (result) => alive.current && setState({ kind: "result", result }),
      (reason: unknown) =>
        alive.current && setState({ kind: "error", text: rejectionText(reason, "Couldn't check for updates.") }),
    );
  }, [alive]);

  // An installation that answers at all installed nothing: the update was withdrawn after the check. Checking
  // again shows what the feed offers now instead of a progress line that would never end.
  const install = () => {
    setState({ kind: "installing" });
    invoke("cmd_download_and_install").then(
      () => alive.current && check(),
      (reason: unknown) => alive.current && setState({ kind: "error", text: rejectionText(reason, "Update failed.") }),
    );
  };

  useEffect(() => {
    check();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") close();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [check]);

  let block: ReactNode;
  switch (state.kind) {
    case "checking":
      block = <Working line="Checking for updates…" />;
      break;
    case "installing":
      block = <Working line="Downloading & installing…" />;
      break;
    case "result": {
      const r = state.result;
      block = r.updateAvailable ? (
        <Answer
          heading="A new version is available"
          body={`Kelvaro ${r.newVersion} is available (you have ${r.currentVersion}).`}
          bodyClass="text-[15px] leading-[1.625] text-text-body"
          buttons={
            <>
              <button type="button" className={`${SECONDARY} flex-1`} onClick={close}>
                Later
              </button>
              <button type="button" className={`${PRIMARY} flex-[2]`} onClick={install}>
                Download &amp; Install
              </button>
            </>
          }
        />
      ) : (
        <Answer
          heading="You're up to date!"
          body={`Kelvaro ${r.currentVersion} is currently the newest version available.`}
          bodyClass="text-[15px] leading-[1.625] text-text-body"
          buttons={
            <button type="button" className={`${PRIMARY} w-full`} onClick={close}>
              OK
            </button>
          }
        />
      );
      break;
    }
    case "error": {
      const view = updateErrorView(state.text);
      block = (
        <Answer
          heading={view.heading}
          body={view.body}
          bodyClass="text-[13px] leading-[1.625] text-text-muted"
          buttons={
            view.retry ? (
              <>
                <button type="button" className={`${SECONDARY} flex-1`} onClick={close}>
                  Close
                </button>
                <button type="button" className={`${PRIMARY} flex-1`} onClick={check}>
                  Try Again
                </button>
              </>
            ) : (
              <button type="button" className={`${PRIMARY} w-full`} onClick={close}>
                OK
              </button>
            )
          }
        />
      );
    }
  }

  return (
    <div className="flex h-screen flex-col items-center bg-white px-[28px] pt-[32px] pb-[20px] text-center text-ink">
      <img
        src="/playstore.png"
        alt="Kelvaro"
        className="mb-[20px] h-[64px] w-[64px] shrink-0 rounded-[18px] shadow-[0_8px_24px_var(--color-shadow)]"
      />
      <div className="flex w-full flex-1 flex-col">{block}</div>
    </div>
  );
}
