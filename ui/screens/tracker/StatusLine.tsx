// The footer's status line, the idle lock of both layouts and the two refusal dialogs.
import { DialogButton } from "../../shared/DialogButton";
import { formatLocalDateTime, idleLockMessage } from "../../shared/format";
import { ModalDialog } from "../../shared/ModalDialog";
import {
  POLICY_REFUSAL_MESSAGES,
  SERVER_REFUSAL_MESSAGES,
  type PolicyRefusalCode,
  type ServerRefusalCode,
} from "../../shared/refusals";
import { Spinner } from "../../shared/Spinner";
import { CheckCircle, CheckMark } from "./icons";
import { PERIOD_LOCKED_TOOLTIP, statusKind, type Online } from "./status";

export function StatusLine(props: {
  online: Online;
  networkUp: boolean;
  syncFailures: number;
  periodLocked: boolean;
  lastSync: string | null;
}) {
  const kind = statusKind(props);
  const row = "flex min-w-0 items-center gap-[6px] text-[12px]";
  const dot = (colour: string) => (
    <span aria-hidden="true" className={`h-[6px] w-[6px] shrink-0 rounded-full ${colour}`} />
  );
  switch (kind) {
    case "connecting":
      return (
        <div data-status={kind} className={`${row} text-text-secondary`}>
          <Spinner size={10} colour="slate" />
          Connecting…
        </div>
      );
    case "offline":
      return (
        <div data-status={kind} className={`${row} text-error-text`}>
          {dot("bg-alert")}
          Offline
        </div>
      );
    case "unreachable":
      return (
        <div data-status={kind} className={`${row} text-error-text`}>
          {dot("bg-alert")}
          Can't reach the server
        </div>
      );
    case "sync-error":
      return (
        <div data-status={kind} className={`${row} text-warning-detail`}>
          {dot("bg-pending")}
          Sync error — retrying
        </div>
      );
    case "sync-retrying":
      return (
        <div data-status={kind} className={`${row} text-text-muted`}>
          {dot("bg-pending")}
          <span className="truncate">Last sync failed — retrying</span>
        </div>
      );
    case "period-locked":
      return (
        <div data-status={kind} className={`${row} text-warning-detail`} title={PERIOD_LOCKED_TOOLTIP}>
          {dot("bg-pending")}
          Period closed — time waiting to upload
        </div>
      );
    case "synced":
      return (
        <div data-status={kind} className={`${row} text-text-muted`}>
          <CheckCircle size={10} className="shrink-0 text-accent" />
          <span className="truncate">
            {props.lastSync !== null ? `Last sync: ${formatLocalDateTime(props.lastSync)}` : "Up to date"}
          </span>
        </div>
      );
  }
}

export function IdleLock({ elapsedMs, compact }: { elapsedMs: number; compact: boolean }) {
  const text = idleLockMessage(elapsedMs);
  if (compact)
    return (
      <div
        data-idle-lock=""
        className="absolute inset-0 z-40 flex items-center justify-center bg-ink/35 px-[12px] backdrop-blur-[2px]"
      >
        <div className="flex items-center gap-[6px] rounded-full bg-white/95 px-[12px] py-[6px] text-center text-[11px] font-medium text-text-secondary shadow-[0_8px_20px_var(--color-shadow)]">
          <span aria-hidden="true" className="h-[8px] w-[8px] shrink-0 rounded-full bg-warning" />
          {text}
        </div>
      </div>
    );
  return (
    <div data-idle-lock="" className="absolute inset-0 z-40 bg-ink/30 backdrop-blur-[2px]">
      {/* Over the clock, the one region of every size that holds no control. */}
      <div className="absolute top-1/2 left-1/2 flex -translate-x-1/2 -translate-y-1/2 items-center gap-[8px] rounded-full bg-white/95 px-[16px] py-[8px] text-[12px] font-medium whitespace-nowrap text-text-secondary shadow-[0_12px_30px_var(--color-shadow)]">
        <span aria-hidden="true" className="h-[8px] w-[8px] shrink-0 rounded-full bg-warning" />
        {text}
      </div>
    </div>
  );
}

export function RefusalDialogs(props: {
  policy: PolicyRefusalCode | null;
  server: ServerRefusalCode | null;
  onClearPolicy: () => void;
  onClearServer: () => void;
}) {
  const { policy, server } = props;
  return (
    <>
      {policy && (
        <ModalDialog
          severity={POLICY_REFUSAL_MESSAGES[policy].severity}
          title={POLICY_REFUSAL_MESSAGES[policy].title}
          onDismiss={props.onClearPolicy}
          actions={<DialogButton onClick={props.onClearPolicy}>Got it</DialogButton>}
        >
          {POLICY_REFUSAL_MESSAGES[policy].body}
        </ModalDialog>
      )}
      {server && (
        <ModalDialog
          severity="kept"
          title={SERVER_REFUSAL_MESSAGES[server].title}
          onDismiss={props.onClearServer}
          actions={<DialogButton onClick={props.onClearServer}>Got it</DialogButton>}
        >
          {SERVER_REFUSAL_MESSAGES[server].body}
          <div className="mt-[10px] flex items-center gap-[7px] rounded-[11px] bg-surface-subtle px-[11px] py-[8px] text-text-body">
            <CheckMark size={14} className="shrink-0 text-warning-text" />
            Your tracked time is saved on this computer.
          </div>
        </ModalDialog>
      )}
    </>
  );
}
