import { useId, useRef, type ReactNode, type RefObject } from "react";
import { Icon } from "./Icon";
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
  /** Where the focus goes when the dialog closes and the control that opened it is gone. */
  returnFocusTo?: RefObject<HTMLElement | null>;
}

export function SeverityIcon({ severity, size }: { severity: DialogSeverity; size: number }) {
  return <Icon name={DIALOG_SEVERITIES[severity].icon} size={size} />;
}

/**
 * The modal layer under every dialog: a scrim over its container and a focusable panel that holds the keyboard (see
 * `useModalKeyboard`). `layer` orders dialogs that are open at once; only the top one hears the keys. A click on the
 * scrim itself, not on the panel, calls `onScrimClick` when given.
 */
export function ModalFrame(props: {
  layer: number;
  scrimClassName: string;
  panelClassName: string;
  /** The dialog's accessible name, or the id of the element that holds it. */
  label?: string;
  labelledBy?: string;
  onEscape?: () => void;
  onScrimClick?: () => void;
  returnFocusTo?: RefObject<HTMLElement | null>;
  children: ReactNode;
}) {
  const { layer, scrimClassName, panelClassName, label, labelledBy, onEscape, onScrimClick, children } = props;
  const panel = useRef<HTMLDivElement>(null);

  useModalKeyboard(panel, layer, onEscape, props.returnFocusTo);

  return (
    <div
      className={scrimClassName}
      onClick={(e) => {
        if (onScrimClick && e.target === e.currentTarget) onScrimClick();
      }}
    >
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        aria-labelledby={labelledBy}
        tabIndex={-1}
        className={panelClassName}
      >
        {children}
      </div>
    </div>
  );
}

export function ModalDialog({ severity, title, children, actions, onDismiss, returnFocusTo }: ModalDialogProps) {
  const titleId = useId();
  const style = DIALOG_SEVERITIES[severity];

  return (
    <ModalFrame
      layer={50}
      scrimClassName="absolute inset-0 z-50 flex items-center justify-center bg-ink/55 backdrop-blur-[3px] animate-scrim-in"
      panelClassName="flex max-h-[calc(100%-24px)] w-[340px] max-w-[calc(100%-34px)] flex-col gap-[18px] overflow-y-auto rounded-[21px] border border-border bg-white p-[21px] shadow-[0_34px_89px_var(--color-dialog-shadow)] outline-none animate-dialog-in"
      labelledBy={titleId}
      onEscape={onDismiss}
      onScrimClick={onDismiss}
      returnFocusTo={returnFocusTo}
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
          <h2 id={titleId} className="text-[14px] leading-[1.35] font-semibold text-ink">
            {title}
          </h2>
          <div className="mt-[6px] text-[12px] leading-[1.55] text-text-muted">{children}</div>
        </div>
      </div>
      {actions}
    </ModalFrame>
  );
}
