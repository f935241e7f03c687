import type { ReactNode } from "react";

export type DialogButtonTone = "primary" | "destructive" | "quiet";

const TONES: Record<DialogButtonTone, string> = {
  primary: "bg-[#1447e6] text-white hover:bg-[#1d4ed8]",
  destructive: "bg-[#c93d32] text-white hover:bg-[#b3352b]",
  quiet: "border border-[#cbd5e1] bg-white text-[#475569] hover:border-[#94a3b8] hover:text-[#0f172a]",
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
      className={`h-[47px] w-full cursor-pointer rounded-full text-[12px] font-semibold transition-colors focus-visible:ring-[3px] focus-visible:ring-[#0083fe]/45 focus-visible:outline-none ${TONES[tone]}`}
    >
      {children}
    </button>
  );
}
