// The General tab: the client preferences (timer window, notifications, the dock icon on macOS, reminders); every
// change is saved whole by the screen.
import { formatMinutesOfDay, parseTimeOfDay } from "../../shared/format";
import { parseThresholdMinutes, type DockIconMode, type ReminderPrefs, type UiPrefsPatch } from "./prefs";
import { CheckboxRow, LabeledRow } from "./rows";

const DAY_LABELS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];

const FIELD =
  "rounded-[6px] border border-border-strong bg-white px-[6px] py-[2px] text-[13px] disabled:bg-surface-hover disabled:text-text-secondary";

// A refused entry leaves the saved value in force, and the field shows it again: the state did not change, so no
// render would put it back.
function refuse(field: HTMLInputElement, shown: string): void {
  field.value = shown;
}

function ReminderEditor({ value, onChange }: { value: ReminderPrefs; onChange: (r: ReminderPrefs) => void }) {
  const on = value.enabled;
  const set = (change: Partial<ReminderPrefs>) => onChange({ ...value, ...change });
  const time = (key: "from_minutes" | "to_minutes", label: string) => (
    <input
      type="time"
      aria-label={label}
      value={formatMinutesOfDay(value[key])}
      disabled={!on}
      onChange={(e) => {
        const minutes = parseTimeOfDay(e.target.value);
        if (minutes !== null) set({ [key]: minutes });
        else refuse(e.currentTarget, formatMinutesOfDay(value[key]));
      }}
      className={FIELD}
    />
  );
  return (
    <div className="flex flex-col gap-[10px]">
      <CheckboxRow checked={on} label="Remind me to track time" onChange={(enabled) => set({ enabled })} />
      <div className={`flex flex-col gap-[10px] text-[13px] ${on ? "text-text-body" : "text-text-muted"}`}>
        <div className="flex items-center gap-[8px]">
          <span>from</span>
          {time("from_minutes", "Remind from")}
          <span>to</span>
          {time("to_minutes", "Remind until")}
        </div>
        <div>
          <div className="mb-[4px]">on these days:</div>
          <div className="grid grid-cols-4 gap-x-[12px] gap-y-[4px]">
            {DAY_LABELS.map((day, i) => (
              <label key={day} className={`flex items-center gap-[6px] ${on ? "cursor-pointer" : "cursor-default"}`}>
                <input
                  type="checkbox"
                  checked={value.days[i] === true}
                  disabled={!on}
                  onChange={(e) => set({ days: value.days.map((d, j) => (j === i ? e.target.checked : d === true)) })}
                  className={`h-[16px] w-[16px] accent-control-accent ${on ? "cursor-pointer" : "cursor-default"}`}
                />
                {day}
              </label>
            ))}
          </div>
        </div>
        <div className="flex items-center gap-[8px]">
          <span>if I haven't tracked time in</span>
          <input
            type="number"
            min={1}
            aria-label="Minutes without tracked time"
            value={value.idle_threshold_minutes}
            disabled={!on}
            onChange={(e) => {
              const minutes = parseThresholdMinutes(e.target.value);
              if (minutes !== null) set({ idle_threshold_minutes: minutes });
              else refuse(e.currentTarget, String(value.idle_threshold_minutes));
            }}
            className={`w-[64px] ${FIELD}`}
          />
          <span>minutes.</span>
        </div>
      </div>
    </div>
  );
}

export function GeneralTab(props: {
  prefs: UiPrefsPatch | null;
  macos: boolean;
  save: (change: Partial<UiPrefsPatch>) => void;
}) {
  const { prefs, save } = props;
  if (!prefs) return <p className="text-[12px] text-text-muted">Loading…</p>;
  return (
    <div className="flex flex-col gap-[24px]">
      <LabeledRow label="Timer Window">
        <CheckboxRow checked={prefs.always_on_top} label="Always on top" onChange={(v) => save({ always_on_top: v })} />
      </LabeledRow>
      <LabeledRow label="Notifications">
        <div className="flex flex-col gap-[8px]">
          <CheckboxRow
            checked={prefs.notify_on_screenshot}
            label="Show notification when screenshot is taken"
            onChange={(v) => save({ notify_on_screenshot: v })}
          />
          <CheckboxRow
            className="pl-[24px]"
            checked={prefs.notify_sound}
            label="Play sound"
            disabled={!prefs.notify_on_screenshot}
            onChange={(v) => save({ notify_sound: v })}
          />
          <CheckboxRow
            checked={prefs.notify_on_timer_toggle}
            label="Show notification when starting or stopping the timer"
            onChange={(v) => save({ notify_on_timer_toggle: v })}
          />
        </div>
      </LabeledRow>
      {props.macos && (
        <LabeledRow label="Show icon in">
          <select
            aria-label="Show icon in"
            value={prefs.dock_icon_mode}
            onChange={(e) => save({ dock_icon_mode: e.target.value as DockIconMode })}
            className="rounded-[6px] border border-border-strong bg-white px-[8px] py-[4px] text-[13px] text-ink shadow-sm outline-none focus:border-control-accent"
          >
            <option value="dock_and_menu_bar">Dock and menu bar</option>
            <option value="menu_bar_only">Menu bar only</option>
            <option value="dock_only">Dock only</option>
          </select>
        </LabeledRow>
      )}
      <LabeledRow label="Reminders">
        <ReminderEditor value={prefs.reminders} onChange={(reminders) => save({ reminders })} />
      </LabeledRow>
    </div>
  );
}
