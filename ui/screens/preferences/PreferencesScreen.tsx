// The preferences window: General (client preferences, saved whole on every change), Data Collection (what the
// organisation's settings let the program collect) and Automations (start at login).
import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type ReactNode } from "react";
import { invoke } from "../../shared/bridge";
import { useEscapeClosesWindow } from "../../shared/window";
import { CheckboxIcon } from "../tracker/icons";
import { formatMinutesOfDay, parseTimeOfDay } from "../../shared/format";
import {
  FALLBACK_PREFS,
  mergePatch,
  parseThresholdMinutes,
  patchFromClientPrefs,
  type DockIconMode,
  type ReminderPrefs,
  type UiPrefsPatch,
} from "./prefs";

type Tab = "general" | "data" | "automations";

const TABS: ReadonlyArray<{ tab: Tab; label: string; icon: string }> = [
  { tab: "general", label: "General", icon: "\u2699\uFE0E" },
  { tab: "data", label: "Data Collection", icon: "\u25A4" },
  { tab: "automations", label: "Automations", icon: "\u25C9" },
];

const DAY_LABELS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];

interface DataCollectionStatus {
  screenshots: boolean;
  activity: boolean;
  apps: boolean;
  urls: boolean;
  full_url: boolean;
  network_info: boolean;
}

// Answers that arrive after their tab or the screen went away change nothing.
function useAlive() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

function LabeledRow({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex gap-[12px]">
      <div className="w-[112px] shrink-0 pt-[2px] text-right text-[13px] text-text-body">{label}:</div>
      <div className="min-w-0 flex-1">{children}</div>
    </div>
  );
}

function CheckboxRow(props: {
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
function StatusRow({ on, label }: { on: boolean; label: string }) {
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

// The arrow keys step through the tabs (and wrap), Home and End go to the first and last; the tab a key reaches is
// chosen and focused. Only the chosen tab is in the Tab order.
const TAB_STEPS: Record<string, (at: number, n: number) => number> = {
  ArrowRight: (at, n) => (at + 1) % n,
  ArrowDown: (at, n) => (at + 1) % n,
  ArrowLeft: (at, n) => (at + n - 1) % n,
  ArrowUp: (at, n) => (at + n - 1) % n,
  Home: () => 0,
  End: (_, n) => n - 1,
};

function PreferencesTabBar({ selected, onSelect }: { selected: Tab; onSelect: (t: Tab) => void }) {
  const onKeyDown = (e: ReactKeyboardEvent<HTMLDivElement>) => {
    const step = TAB_STEPS[e.key];
    if (!step || e.altKey || e.ctrlKey || e.metaKey) return;
    e.preventDefault();
    const next =
      TABS[
        step(
          TABS.findIndex((t) => t.tab === selected),
          TABS.length,
        )
      ].tab;
    onSelect(next);
    e.currentTarget.querySelector<HTMLElement>(`[data-tab="${next}"]`)?.focus();
  };
  return (
    <div
      role="tablist"
      aria-label="Preferences"
      onKeyDown={onKeyDown}
      className="flex shrink-0 justify-center gap-[8px] border-b border-divider bg-surface-subtle px-[16px] pt-[12px] pb-[8px]"
    >
      {TABS.map(({ tab, label, icon }) => (
        <button
          key={tab}
          type="button"
          role="tab"
          data-tab={tab}
          aria-selected={tab === selected}
          tabIndex={tab === selected ? 0 : -1}
          onClick={() => onSelect(tab)}
          className={`flex w-[104px] cursor-pointer flex-col items-center gap-[4px] rounded-[8px] px-[8px] py-[6px] ${tab === selected ? "bg-tab-selected text-control-accent" : "text-text-muted hover:bg-tab-hover hover:text-text-secondary"}`}
        >
          <span aria-hidden="true" className="text-[20px] leading-none">
            {icon}
          </span>
          <span className="text-[11px] leading-none">{label}</span>
        </button>
      ))}
    </div>
  );
}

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

function GeneralTab(props: {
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

const NETWORK_COLLECTED =
  " Your organization records the network you track from — your public IP and your router's address, not your device's — so time can be reported as office or remote. No location or GPS data is collected.";

function DataCollectionTab() {
  const alive = useAlive();
  const [status, setStatus] = useState<DataCollectionStatus | null>(null);
  useEffect(() => {
    invoke<DataCollectionStatus>("cmd_get_data_collection_status").then(
      (s) => alive.current && typeof s === "object" && s !== null && setStatus(s),
      () => {},
    );
  }, [alive]);
  return (
    <div className="flex flex-col gap-[16px] text-[13px] leading-[1.625] text-text-body">
      <p>You are in control. The following data can only be collected when you start the timer.</p>
      <p>
        The organizations you belong to may not have the settings enabled to collect this data. What is shown here
        reflects your current organization's policy.
      </p>
      <div className="flex gap-[12px] pt-[4px]">
        <div className="w-[96px] shrink-0 pt-[2px] text-right">Data types:</div>
        {status === null ? (
          <p className="text-text-muted">Loading…</p>
        ) : (
          <div className="flex flex-col gap-[10px]">
            <StatusRow on={status.screenshots} label="Screenshots" />
            <StatusRow on={status.activity} label="Mouse and keyboard activity (not keystroke logging)" />
            <StatusRow on={status.apps} label="Apps running" />
            <StatusRow
              on={status.urls}
              label={status.urls && !status.full_url ? "URLs visited (host/domain only)" : "URLs visited"}
            />
            <StatusRow
              on={status.network_info}
              label={
                status.network_info
                  ? "Network information (public IP and router MAC address) — to tell office work from remote"
                  : "Network information (public IP and router MAC address)"
              }
            />
          </div>
        )}
      </div>
      {/* Whether the network is recorded is said only once the organisation's settings are known: while they are
          not, "not collected" could be untrue. */}
      <p className="pt-[4px] text-[12px] text-text-muted">
        These settings are managed by your organization.
        {status && (status.network_info ? NETWORK_COLLECTED : " Network information is not collected.")}
      </p>
    </div>
  );
}

function AutomationsTab() {
  const alive = useAlive();
  const [autostart, setAutostart] = useState<boolean | null>(null);
  // Read again whenever the window comes to the front: the account menu of the main window may have changed it.
  useEffect(() => {
    const read = () =>
      invoke<boolean>("cmd_autostart_is_enabled").then(
        (on) => alive.current && setAutostart(on === true),
        () => alive.current && setAutostart((shown) => shown ?? false),
      );
    read();
    window.addEventListener("focus", read);
    return () => window.removeEventListener("focus", read);
  }, [alive]);
  const toggle = (on: boolean) => {
    const previous = autostart;
    setAutostart(on);
    invoke(on ? "cmd_autostart_enable" : "cmd_autostart_disable").catch(() => alive.current && setAutostart(previous));
  };
  return (
    <div className="flex flex-col gap-[24px]">
      <LabeledRow label="Automatic start">
        <CheckboxRow checked={false} disabled label="Automatically start the timer" onChange={() => {}} />
        <p className="mt-[4px] text-[12px] text-text-muted">
          No auto start/stop rules have been defined. Rule-based automatic start is not available yet.
        </p>
      </LabeledRow>
      <LabeledRow label="Startup">
        <CheckboxRow
          checked={autostart === true}
          disabled={autostart === null}
          label="Launch Kelvaro on startup"
          onChange={toggle}
        />
      </LabeledRow>
    </div>
  );
}

export function PreferencesScreen() {
  const [macos] = useState(() => new URLSearchParams(window.location.search).get("os") === "macos");
  const [tab, setTab] = useState<Tab>("general");
  const [prefs, setPrefs] = useState<UiPrefsPatch | null>(null);
  // The record the next change merges over: two changes before a redraw must not lose the first one.
  const current = useRef<UiPrefsPatch | null>(null);
  const alive = useAlive();
  useEscapeClosesWindow();

  const show = (p: UiPrefsPatch) => {
    current.current = p;
    setPrefs(p);
  };

  useEffect(() => {
    invoke("cmd_get_client_prefs").then(
      (p) => alive.current && show(patchFromClientPrefs(p)),
      () => alive.current && show(FALLBACK_PREFS),
    );
  }, [alive]);

  const save = (change: Partial<UiPrefsPatch>) => {
    if (!current.current) return;
    const merged = mergePatch(current.current, change);
    show(merged);
    invoke("cmd_set_ui_prefs", { patch: merged }).catch(() =>
      invoke("cmd_get_client_prefs").then(
        (p) => alive.current && show(patchFromClientPrefs(p)),
        () => {},
      ),
    );
  };

  return (
    <div className="flex h-screen flex-col bg-white text-ink">
      <PreferencesTabBar selected={tab} onSelect={setTab} />
      <div className="min-h-0 flex-1 overflow-y-auto p-[24px]">
        {tab === "general" && <GeneralTab prefs={prefs} macos={macos} save={save} />}
        {tab === "data" && <DataCollectionTab />}
        {tab === "automations" && <AutomationsTab />}
      </div>
    </div>
  );
}
