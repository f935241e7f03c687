// The confirmation before the window closes with a running timer or records not yet sent.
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
  const primary =
    "flex h-[40px] w-full cursor-pointer items-center justify-center gap-[8px] rounded-full bg-[#0083fe] text-[12px] font-semibold text-white transition-colors hover:bg-[#0070e0] disabled:cursor-not-allowed disabled:opacity-50";
  const quiet =
    "h-[40px] w-full cursor-pointer rounded-full border border-[#cbd5e1] bg-white text-[12px] font-semibold text-[#475569] transition-colors hover:text-[#0f172a] disabled:cursor-not-allowed disabled:opacity-50";
  return (
    <FrameDialog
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
    </FrameDialog>
  );
}
