// The Data Collection tab: what the organisation's settings let the program collect, as statuses.
import { useEffect, useState } from "react";
import { invoke } from "../../shared/bridge";
import { useAlive } from "../../shared/useAlive";
import { StatusRow } from "./rows";

interface DataCollectionStatus {
  screenshots: boolean;
  activity: boolean;
  apps: boolean;
  urls: boolean;
  full_url: boolean;
  network_info: boolean;
}

const NETWORK_COLLECTED =
  " Your organization records the network you track from — your public IP and your router's address, not your device's — so time can be reported as office or remote. No location or GPS data is collected.";

export function DataCollectionTab() {
  const alive = useAlive();
  const [status, setStatus] = useState<DataCollectionStatus | null>(null);
  useEffect(() => {
    invoke<DataCollectionStatus>("cmd_get_data_collection_status").then(
      (s) => alive.current && typeof s === "object" && s !== null && setStatus(s),
      (e: unknown) => console.error("cmd_get_data_collection_status failed", e),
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
