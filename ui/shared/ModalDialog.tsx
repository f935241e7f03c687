import { useId, useRef, type ReactNode } from "react";
import { useModalKeyboard } from "./modalKeyboard";
import { DIALOG_SEVERITIES, type DialogSeverity } from "./severities";

export interface ModalDialogProps {
  severity: DialogSeverity;
  title: ReactNode;
  children?: ReactNode;
  actions?: ReactNode;
  /**
   * When given, Escape and a click on the scrim dismiss the dialog. Either way no key reaches the page behind it and
   * its first button (or the one marked `data-autofocus`) has the focus.
   */
  onDismiss?: () => void;
}

export function SeverityIcon({ severity, size }: { severity: DialogSeverity; size: number }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.8}
      strokeLinecap="round"
      strokeLinejoin="round"
    >
      {DIALOG_SEVERITIES[severity].icon.map((shape, i) =>
        "circle" in shape ? <circle key={i} {...shape.circle} /> : <path key={i} d={shape.path} />,
      )}
    </svg>
  );
}

export function ModalDialog({ severity, title, children, actions, onDismiss }: ModalDialogProps) {
  const titleId = useId();
  const panel = useRef<HTMLDivElement>(null);
  const style = DIALOG_SEVERITIES[severity];

  useModalKeyboard(panel, 50, onDismiss);

  return (
    <div
      className="absolute inset-0 z-50 flex items-center justify-center bg-[#0f172a]/55 backdrop-blur-[3px] animate-scrim-in"
      onClick={(e) => {
        if (onDismiss && e.target === e.currentTarget) onDismiss();
      }}
    >
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        className="flex max-h-[calc(100%-24px)] w-[340px] max-w-[calc(100%-34px)] flex-col gap-[18px] overflow-y-auto rounded-[21px] border border-[#dbe5f3] bg-white p-[21px] shadow-[0_34px_89px_rgba(15,23,42,0.22)] outline-none animate-dialog-in"
      >
        <div className="flex gap-[13px]">
          <div
            aria-hidden="true"
            data-severity-badge={severity}
            className={`flex h-[38px] w-[38px] shrink-0 items-center justify-center rounded-[13px] ${style.badgeClass}`}
          >
            <SeverityIcon severity={severity} size={19} />
          </div>
          <div className="min-w-0 pt-[2px]">
            <span className="sr-only">{style.label}: </span>
            <h2 id={titleId} className="text-[14px] leading-[1.35] font-semibold text-[#0f172a]">
              {title}
            </h2>
            <div className="mt-[6px] text-[12px] leading-[1.55] text-[#64748b]">{children}</div>
          </div>
        </div>
        {actions}
      </div>
    </div>
  );
}
