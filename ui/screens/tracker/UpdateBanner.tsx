// The update offer below the view: offered, installing with its progress, or failed with the reason.
import { Spinner } from "../../shared/Spinner";
import { PillButton } from "../../shared/PillButton";

export function UpdateBanner(props: {
  state: "installing" | "failed" | "offer";
  version: string;
  percent: number | null;
  error: string | null;
  onInstall: () => void;
  onDismiss: () => void;
}) {
  const { state, version, percent, error, onInstall, onDismiss } = props;
  const dismiss = (
    <button
      type="button"
      aria-label="Dismiss"
      onClick={onDismiss}
      className="h-[28px] w-[28px] shrink-0 cursor-pointer rounded-full text-[16px] text-text-muted transition-colors hover:bg-surface-hover hover:text-ink"
    >
      ×
    </button>
  );
  return (
    <div
      data-update-banner={state}
      className="update-banner mx-[12px] mb-[12px] flex shrink-0 items-center gap-[12px] rounded-[22px] border border-border bg-[linear-gradient(to_bottom,var(--color-surface),var(--color-page-tint-end))] px-[14px] py-[10px] shadow-[0_12px_30px_var(--color-shadow)]"
    >
      {state === "installing" ? (
        <>
          <div className="flex h-[36px] w-[36px] shrink-0 items-center justify-center rounded-full bg-accent-tint">
            <Spinner size={16} colour="accent" />
          </div>
          <div className="min-w-0 flex-1">
            <div className="flex items-center justify-between text-[12px] font-semibold text-ink">
              <span>Installing update</span>
              {percent !== null && <span className="text-accent">{percent}%</span>}
            </div>
            <div className="mt-[6px] h-[8px] overflow-hidden rounded-full bg-progress-track">
              <div
                data-progress-fill=""
                className="h-full rounded-full bg-accent transition-[width] duration-300"
                style={{ width: `${percent ?? 100}%` }}
              />
            </div>
            <p className="banner-detail mt-[6px] text-[11px] text-text-muted">
              {percent !== null ? "Downloading the latest desktop build." : "Preparing update files."}
            </p>
            <p className="banner-detail mt-[2px] text-[9px] tracking-wide text-text-muted uppercase">
              App will restart automatically
            </p>
          </div>
        </>
      ) : state === "failed" ? (
        <>
          <div className="min-w-0 flex-1">
            <p className="text-[12px] font-semibold text-failure-title">Update failed</p>
            <p className="truncate text-[11px] text-failure-detail">{error}</p>
          </div>
          <PillButton onClick={onInstall} className="shrink-0 px-[14px] py-[6px] text-[12px] transition-colors">
            Retry
          </PillButton>
          {dismiss}
        </>
      ) : (
        <>
          <div className="min-w-0 flex-1">
            <p title={`New version v${version} available`} className="banner-title text-[12px] font-semibold text-ink">
              New version v{version} available
            </p>
            <p className="banner-detail text-[11px] text-text-muted">A fresh desktop build is ready to install.</p>
          </div>
          <PillButton onClick={onInstall} className="shrink-0 px-[14px] py-[6px] text-[12px] transition-colors">
            Update now
          </PillButton>
          {dismiss}
        </>
      )}
    </div>
  );
}
