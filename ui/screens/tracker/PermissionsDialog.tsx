// What the window asks when the desktop withholds a permission the tracking needs.
import { invoke } from "../../shared/bridge";
import type { Command } from "../../shared/commands";
import { FrameDialog } from "./FrameDialog";
import { WarningTriangle } from "./icons";
import { PillButton } from "../../shared/PillButton";

export function PermissionsDialog(props: {
  accessibility: boolean;
  screenRecording: boolean;
  onEscape: () => void;
  onSkip: () => void;
}) {
  const rows: { label: string; text: string; command: Command }[] = [];
  if (props.accessibility)
    rows.push({
      label: "Accessibility",
      text: "Required to track keyboard and mouse activity",
      command: "cmd_open_accessibility_settings",
    });
  if (props.screenRecording)
    rows.push({
      label: "Screen Recording",
      text: "Required to capture periodic screenshots",
      command: "cmd_open_screen_recording_settings",
    });
  return (
    <FrameDialog
      label="Permissions Required"
      onEscape={props.onEscape}
      className="flex w-[340px] max-w-full flex-col gap-[12px] rounded-[16px] border border-border bg-white p-[20px]"
    >
      <div className="flex items-center gap-[10px]">
        <div className="flex h-[24px] w-[24px] items-center justify-center rounded-[6px] bg-warning text-white">
          <WarningTriangle size={14} />
        </div>
        <h2 className="flex-1 text-[14px] font-semibold text-ink">Permissions Required</h2>
        <button
          type="button"
          aria-label="Skip for now"
          onClick={props.onSkip}
          className="cursor-pointer text-[16px] text-text-muted hover:text-ink"
        >
          ×
        </button>
      </div>
      <p className="text-[12px] text-text-secondary">Grant the following permissions, then restart the app.</p>
      {rows.map((r, i) => (
        <div
          key={r.label}
          className="flex items-center gap-[10px] rounded-[11px] border border-border bg-panel-tint px-[12px] py-[8px]"
        >
          <div className="min-w-0 flex-1">
            <p className="text-[12px] font-semibold text-ink">{r.label}</p>
            <p className="text-[11px] text-text-muted">{r.text}</p>
          </div>
          <PillButton
            data-autofocus={i === 0 ? "" : undefined}
            onClick={() => void invoke(r.command).catch((e: unknown) => console.error(`${r.command} failed`, e))}
            className="px-[12px] py-[4px] text-[11px]"
          >
            Open
          </PillButton>
        </div>
      ))}
      <p className="text-[11px] text-text-muted">macOS requires an app restart after granting permissions.</p>
      <button
        type="button"
        onClick={() =>
          void invoke("cmd_stop_and_quit").catch((e: unknown) => console.error("cmd_stop_and_quit failed", e))
        }
        className="h-[40px] w-full cursor-pointer rounded-full bg-ink text-[12px] font-semibold text-white hover:bg-ink-hover"
      >
        Quit App
      </button>
    </FrameDialog>
  );
}
