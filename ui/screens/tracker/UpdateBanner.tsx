// The update offer below the view: offered, installing with its progress, or failed with the reason.
import { Spinner } from "../../shared/Spinner";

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
      className="h-[28px] w-[28px] shrink-0 cursor-pointer rounded-full text-[16px] text-[#64748b] transition-colors hover:bg-[#f1f5f9] hover:text-[#0f172a]"
    >
      ×
    </button>
  );
  return (
    <div
      data-update-banner={state}
      className="update-banner mx-[12px] mb-[12px] flex shrink-0 items-center gap-[12px] rounded-[22px] border border-[#dbe5f3] bg-[linear-gradient(to_bottom,#ffffff,#f4f8ff)] px-[14px] py-[10px] shadow-[0_12px_30px_rgba(15,23,42,0.18)]"
    >
      {state === "installing" ? (
        <>
          <div className="flex h-[36px] w-[36px] shrink-0 items-center justify-center rounded-full bg-[#eaf3ff]">
            <Spinner size={16} colour="accent" />
          </div>
          <div className="min-w-0 flex-1">
            <div className="flex items-center justify-between text-[12px] font-semibold text-[#0f172a]">
              <span>Installing update</span>
              {percent !== null && <span className="text-[#0083fe]">{percent}%</span>}
            </div>
            <div className="mt-[6px] h-[8px] overflow-hidden rounded-full bg-[#dbe7f7]">
              <div
                data-progress-fill=""
                className="h-full rounded-full bg-[#0083fe] transition-[width] duration-300"
                style={{ width: `${percent ?? 100}%` }}
              />
            </div>
            <p className="banner-detail mt-[6px] text-[11px] text-[#64748b]">
              {percent !== null ? "Downloading the latest desktop build." : "Preparing update files."}
            </p>
            <p className="banner-detail mt-[2px] text-[9px] tracking-wide text-[#64748b] uppercase">App will restart automatically</p>
          </div>
        </>
      ) : state === "failed" ? (
        <>
          <div className="min-w-0 flex-1">
            <p className="text-[12px] font-semibold text-[#9f1f35]">Update failed</p>
            <p className="truncate text-[11px] text-[#b45364]">{error}</p>
          </div>
          <button
            type="button"
            onClick={onInstall}
            className="shrink-0 cursor-pointer rounded-full bg-[#0083fe] px-[14px] py-[6px] text-[12px] font-semibold text-white transition-colors hover:bg-[#0070e0]"
          >
            Retry
          </button>
          {dismiss}
        </>
      ) : (
        <>
          <div className="min-w-0 flex-1">
            <p title={`New version v${version} available`} className="banner-title text-[12px] font-semibold text-[#0f172a]">
              New version v{version} available
            </p>
            <p className="banner-detail text-[11px] text-[#64748b]">A fresh desktop build is ready to install.</p>
          </div>
          <button
            type="button"
            onClick={onInstall}
            className="shrink-0 cursor-pointer rounded-full bg-[#0083fe] px-[14px] py-[6px] text-[12px] font-semibold text-white transition-colors hover:bg-[#0070e0]"
          >
            Update now
          </button>
          {dismiss}
        </>
      )}
    </div>
  );
}
