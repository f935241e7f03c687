// The preferences window: its tab bar and the tab chosen, General (client preferences, saved whole on every change),
// Data Collection (what the organisation's settings let the program collect) and Automations (start at login), each
// in its own file.
import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { invoke } from "../../shared/bridge";
import { useAlive } from "../../shared/useAlive";
import { useEscapeClosesWindow } from "../../shared/window";
import { AutomationsTab } from "./AutomationsTab";
import { DataCollectionTab } from "./DataCollectionTab";
import { GeneralTab } from "./GeneralTab";
import { FALLBACK_PREFS, mergePatch, patchFromClientPrefs, type UiPrefsPatch } from "./prefs";

type Tab = "general" | "data" | "automations";

const TABS: ReadonlyArray<{ tab: Tab; label: string; icon: string }> = [
  { tab: "general", label: "General", icon: "\u2699\uFE0E" },
  { tab: "data", label: "Data Collection", icon: "\u25A4" },
  { tab: "automations", label: "Automations", icon: "\u25C9" },
];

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
        // The change shown stays though it was not saved; the next change saves the whole record again.
        (e: unknown) => console.error("cmd_get_client_prefs failed", e),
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
