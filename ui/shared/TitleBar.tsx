import { Icon } from "./Icon";
import { currentWindow, DRAG_REGION_ATTRIBUTE } from "./window";

const drag = { [DRAG_REGION_ATTRIBUTE]: "" };

const iconButton =
  "flex h-[28px] w-[28px] cursor-pointer items-center justify-center rounded-full text-text-muted transition-colors";

// The title bar the main window's page draws when the native decorations are off. The bar's empty area and its left
// group move the window; the logo and the word themselves do not.
export function TitleBar() {
  return (
    <div
      {...drag}
      className="flex h-[40px] shrink-0 items-center justify-between border-b border-divider bg-white px-[12px] select-none"
    >
      <div {...drag} className="flex items-center gap-[8px]">
        <img src="/playstore.png" alt="" className="h-[16px] w-[16px]" draggable={false} />
        <span className="text-[11px] font-semibold tracking-[0.18em] text-text-muted uppercase">Kelvaro</span>
      </div>
      <div className="flex items-center gap-[4px]">
        <button
          type="button"
          aria-label="Minimize window"
          className={`${iconButton} hover:bg-surface-hover hover:text-ink`}
          // A window operation the shell refuses leaves the window as it is, where the button can be pressed again.
          onClick={() => currentWindow.minimize().catch(() => {})}
        >
          <Icon name="minimize" size={10} />
        </button>
        <button
          type="button"
          aria-label="Close window"
          className={`${iconButton} hover:bg-close-hover hover:text-error-text`}
          // Refused, the window stays open, as for Minimize.
          onClick={() => currentWindow.close().catch(() => {})}
        >
          <Icon name="close" size={10} />
        </button>
      </div>
    </div>
  );
}
