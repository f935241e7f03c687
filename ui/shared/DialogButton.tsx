import type { ReactNode } from "react";

export type DialogButtonTone = "primary" | "destructive" | "quiet";

const TONES: Record<DialogButtonTone, string> = {
  primary: "bg-link text-white hover:bg-link-hover",
  destructive: "bg-danger text-white hover:bg-danger-hover",
  quiet: "border border-border-strong bg-white text-text-secondary hover:border-text-faint hover:text-ink",
};

export function DialogButton({
  onClick,
  tone = "primary",
  autoFocus = false,
  children,
}: {
  onClick?: () => void;
  tone?: DialogButtonTone;
  /** The button a dialog focuses when it opens, in place of its first one. */
  autoFocus?: boolean;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      data-autofocus={autoFocus ? "" : undefined}
      onClick={onClick}
      className={`h-[47px] w-full cursor-pointer rounded-full text-[12px] font-semibold transition-colors focus-visible:ring-[3px] focus-visible:ring-accent/45 focus-visible:outline-none ${TONES[tone]}`}
    >
      {children}
    </button>
  );
}
