// A round session button of either layout (start, stop, break, note): its name is both its label and its tooltip,
// its size one of the layouts' four, its colours the caller's.
import type { ReactNode, Ref } from "react";

// Height and width, written out whole so the style sheet's build finds them.
const SIZES = {
  36: ["h-[36px]", "w-[36px]"],
  40: ["h-[40px]", "w-[40px]"],
  46: ["h-[46px]", "w-[46px]"],
  54: ["h-[54px]", "w-[54px]"],
} as const;

export interface RoundControlProps {
  label: string;
  size: keyof typeof SIZES;
  /** Colours, border, shadow and transition. */
  look: string;
  onClick: () => void;
  disabled?: boolean;
  /** While true the button is as wide as its content (a text beside the icon), a pill of the same height. */
  stretched?: boolean;
  /** The full layout's mark for the style sheet, which shrinks its round buttons in a low window. */
  round?: "main" | "side";
  buttonRef?: Ref<HTMLButtonElement>;
  children: ReactNode;
}

export function RoundControl(props: RoundControlProps) {
  const [height, width] = SIZES[props.size];
  return (
    <button
      ref={props.buttonRef}
      type="button"
      data-round={props.round}
      aria-label={props.label}
      title={props.label}
      disabled={props.disabled}
      onClick={props.onClick}
      className={`flex ${height} ${props.stretched ? "px-[20px]" : width} cursor-pointer items-center justify-center rounded-full ${props.look}`}
    >
      {props.children}
    </button>
  );
}
