import type { ReactNode } from "react";
import { ModalFrame } from "../../shared/ModalDialog";

// The dialogs of the window's frame lie above the view's own and hold the keyboard as they do; a click on their
// scrim does nothing.
export function FrameDialog(props: { label: string; className: string; onEscape: () => void; children: ReactNode }) {
  return (
    <ModalFrame
      layer={60}
      scrimClassName="fixed inset-0 z-[60] flex items-center justify-center bg-ink/40 p-[12px] backdrop-blur-[2px]"
      panelClassName={`max-h-full overflow-y-auto outline-none ${props.className}`}
      label={props.label}
      onEscape={props.onEscape}
    >
      {props.children}
    </ModalFrame>
  );
}
