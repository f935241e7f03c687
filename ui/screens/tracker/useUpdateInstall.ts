// The update banner's state: the version waiting (told by an event, or asked once the event's subscription
// stands), whether the member dismissed it, and the installation with its progress and error.
import { useEffect, useState } from "react";
import { invoke } from "../../shared/bridge";
import { useAlive } from "../../shared/useAlive";
import { useBackendEvent } from "../../shared/useBackendEvent";
import { installPercent, updateBannerState, type UpdateProgress } from "./session";

export function useUpdateInstall() {
  const [pendingVersion, setPendingVersion] = useState<string | null>(null);
  const [dismissed, setDismissed] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState<UpdateProgress | null>(null);
  const [installError, setInstallError] = useState<string | null>(null);
  const alive = useAlive();

  useBackendEvent<string>("update-available", (e) => {
    setPendingVersion(e.payload);
    setDismissed(false);
  });
  // Asked after the subscription above, so a version found in between is not missed.
  useEffect(() => {
    invoke<string | null>("cmd_get_pending_update").then(
      (v) => {
        if (alive.current && typeof v === "string" && v !== "") {
          setPendingVersion(v);
          setDismissed(false);
        }
      },
      // No version known here: the next check's "update-available" brings one.
      () => {},
    );
  }, [alive]);
  useBackendEvent<UpdateProgress>("update-progress", (e) => setProgress(e.payload));

  const install = () => {
    setInstalling(true);
    setProgress(null);
    setInstallError(null);
    invoke("cmd_download_and_install").then(
      () => alive.current && setInstalling(false),
      (reason: unknown) => {
        if (!alive.current) return;
        setInstallError(String(reason));
        setInstalling(false);
      },
    );
  };

  return {
    state: updateBannerState({ pendingVersion, dismissed, installing, installError }),
    version: pendingVersion ?? "",
    percent: installPercent(progress),
    error: installError,
    install,
    dismiss: () => setDismissed(true),
  };
}
