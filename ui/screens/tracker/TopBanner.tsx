import { invoke } from "../../shared/bridge";
import { WarningTriangle } from "./icons";
import { TOP_BANNER_TEXT, type TopBanner as TopBannerKind } from "./session";

// The banners take their own rows of the window's column, so the view between them loses height instead of controls.
export function TopBanner({ kind }: { kind: Exclude<TopBannerKind, null> }) {
  const red = kind === "listener-stopped";
  return (
    <div
      role="alert"
      className={`top-banner flex shrink-0 items-center gap-[8px] border-b px-[12px] py-[8px] ${
        red ? "border-banner-danger-border bg-banner-danger" : "border-banner-warning-border bg-banner-warning"
      }`}
    >
      <WarningTriangle size={14} className={red ? "shrink-0 text-banner-danger-text" : "shrink-0 text-warning"} />
      <span
        title={TOP_BANNER_TEXT[kind]}
        className={`min-w-0 flex-1 text-[12px] ${red ? "text-banner-danger-text" : "text-warning"}`}
      >
        {TOP_BANNER_TEXT[kind]}
      </span>
      <button
        type="button"
        onClick={() =>
          void invoke("cmd_stop_and_quit").catch((e: unknown) => console.error("cmd_stop_and_quit failed", e))
        }
        className={`shrink-0 cursor-pointer rounded-[6px] px-[8px] py-[4px] text-[11px] font-semibold transition-colors ${
          red ? "bg-danger-bright text-white hover:bg-danger" : "bg-warning text-ink hover:bg-warning-hover"
        }`}
      >
        Quit App
      </button>
    </div>
  );
}
