// The Automations tab: start at login (rule-based automatic start is not available).
import { useEffect, useState } from "react";
import { invoke } from "../../shared/bridge";
import { useAlive } from "../../shared/useAlive";
import { CheckboxRow, LabeledRow } from "./rows";

export function AutomationsTab() {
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
