// The rows the preferences tabs are built of: a labelled row, a check box that changes a setting, and one that only
// shows a status.
import type { ReactNode } from "react";
import { CheckboxIcon } from "../tracker/icons";

export function LabeledRow({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex gap-[12px]">
      <div className="w-[112px] shrink-0 pt-[2px] text-right text-[13px] text-text-body">{label}:</div>
      <div className="min-w-0 flex-1">{children}</div>
    </div>
  );
}

export function CheckboxRow(props: {
  checked: boolean;
  label: string;
  disabled?: boolean;
  onChange: (checked: boolean) => void;
  className?: string;
}) {
  const enabled = !props.disabled;
  return (
    <label
      className={`flex items-center gap-[8px] text-[13px] ${enabled ? "cursor-pointer text-ink" : "cursor-default text-text-muted"} ${props.className ?? ""}`}
    >
      <input
        type="checkbox"
        checked={props.checked}
        disabled={props.disabled}
        onChange={(e) => props.onChange(e.target.checked)}
        className={`h-[16px] w-[16px] shrink-0 accent-control-accent ${enabled ? "cursor-pointer" : "cursor-default"}`}
      />
      {props.label}
    </label>
  );
}

// A status, not a setting: the box cannot be changed, and it is drawn at full strength (a disabled box is drawn
// faintly, and whether a kind of data is collected is the one thing the row says).
export function StatusRow({ on, label }: { on: boolean; label: string }) {
  return (
    <label className="relative flex cursor-default items-start gap-[8px] text-text-body">
      <input type="checkbox" checked={on} disabled readOnly className="sr-only" />
      <CheckboxIcon
        size={16}
        checked={on}
        className={`mt-[2px] shrink-0 ${on ? "text-control-accent" : "text-text-muted"}`}
      />
      <span>{label}</span>
    </label>
  );
}
