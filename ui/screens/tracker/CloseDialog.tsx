// The confirmation before the window closes with a running timer or records not yet sent.
import { PILL, PillButton } from "../../shared/PillButton";
import { Spinner } from "../../shared/Spinner";
import { FrameDialog } from "./FrameDialog";
import { unsyncedItemsLabel, type CloseRequest } from "./session";

export function CloseDialog(props: {
  request: CloseRequest;
  quitting: boolean;
  onEscape: () => void;
  onGoBack: () => void;
  onStopAndQuit: () => void;
  onForceQuit: () => void;
}) {
  const { request, quitting } = props;
  const goBackPrimary = !request.timer_running && request.unsynced_count > 0;
  const primarySize =
    "flex h-[40px] w-full items-center justify-center gap-[8px] text-[12px] transition-colors disabled:cursor-not-allowed disabled:opacity-50";
  const quiet =
    "h-[40px] w-full cursor-pointer rounded-full border border-border-strong bg-white text-[12px] font-semibold text-text-secondary transition-colors hover:text-ink disabled:cursor-not-allowed disabled:opacity-50";
  return (
    <FrameDialog
      label="Before you close"
      onEscape={props.onEscape}
      className="flex w-[320px] max-w-full flex-col gap-[12px] rounded-[16px] border border-border bg-white p-[20px]"
    >
      <div className="flex items-center gap-[10px]">
        <div className="h-[24px] w-[24px] rounded-[6px] bg-accent" />
        <h2 className="text-[14px] font-semibold text-ink">Before you close</h2>
      </div>
      {request.timer_running && (
        <div className="rounded-[11px] border border-warning-border bg-warning-tint px-[12px] py-[8px]">
          <p className="text-[12px] font-semibold text-warning-text">Timer is still running</p>
          <p className="text-[11px] text-warning-detail">The current session will be saved when you stop.</p>
        </div>
      )}
      {request.unsynced_count > 0 && (
        <div className="rounded-[11px] border border-border bg-panel-tint px-[12px] py-[8px]">
          <p className="text-[12px] font-semibold text-accent">{unsyncedItemsLabel(request.unsynced_count)}</p>
          <p className="text-[11px] text-text-muted">They will sync automatically next time you open the app.</p>
        </div>
      )}
      <div className="flex flex-col gap-[8px]">
        {request.timer_running && (
          <PillButton data-autofocus="" disabled={quitting} onClick={props.onStopAndQuit} className={primarySize}>
            {quitting ? (
              <>
                <Spinner size={12} colour="white" />
                Stopping...
              </>
            ) : (
              "Stop timer & close"
            )}
          </PillButton>
        )}
        <button
          data-autofocus={goBackPrimary ? "" : undefined}
          type="button"
          disabled={quitting}
          onClick={props.onGoBack}
          className={goBackPrimary ? `${PILL} ${primarySize}` : quiet}
        >
          Go back
        </button>
        <button
          type="button"
          disabled={quitting}
          onClick={props.onForceQuit}
          className="h-[40px] w-full cursor-pointer rounded-full border border-border-strong bg-white text-[12px] font-semibold text-text-secondary transition-colors hover:border-danger-bright hover:text-danger disabled:cursor-not-allowed disabled:opacity-50"
        >
          Close anyway
        </button>
      </div>
    </FrameDialog>
  );
}
