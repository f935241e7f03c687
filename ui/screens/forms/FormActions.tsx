// The two buttons of a form window (notes, error report): Cancel closes the window, the pill sends. The caller
// places them: side by side, or at the two ends of its footer.
import { PillButton } from "../../shared/PillButton";
import { closeOwnWindow } from "./formWindow";

export interface FormActionsProps {
  /** The pill's text: its label, or what it says while the send runs. */
  label: string;
  onSend: () => void;
  disabled: boolean;
  /** The pill's side padding in pixels. */
  padding: 16 | 20;
}

const PADDING = { 16: "px-[16px]", 20: "px-[20px]" } as const;

export function FormActions({ label, onSend, disabled, padding }: FormActionsProps) {
  return (
    <>
      <button
        type="button"
        onClick={closeOwnWindow}
        className="h-[36px] cursor-pointer rounded-full border border-border bg-white px-[16px] text-[12px] font-semibold text-ink hover:border-border-strong"
      >
        Cancel
      </button>
      <PillButton
        onClick={onSend}
        disabled={disabled}
        className={`h-[36px] ${PADDING[padding]} text-[12px] disabled:cursor-not-allowed disabled:opacity-40`}
      >
        {label}
      </PillButton>
    </>
  );
}
