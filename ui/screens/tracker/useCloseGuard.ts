// The guard on closing: a close the backend holds back while a session runs or records are unsent asks the member,
// who goes back, stops and quits, or quits at once.
import { useState } from "react";
import { invoke } from "../../shared/bridge";
import { useAlive } from "../../shared/useAlive";
import { useBackendEvent } from "../../shared/useBackendEvent";
import { closeNeedsConfirmation, type CloseRequest } from "./session";

export function useCloseGuard() {
  const [request, setRequest] = useState<CloseRequest | null>(null);
  const [quitting, setQuitting] = useState(false);
  const alive = useAlive();

  useBackendEvent<CloseRequest>("close-requested-with-unsynced", (e) =>
    setRequest(closeNeedsConfirmation(e.payload) ? e.payload : null),
  );

  const quit = (command: "cmd_stop_and_quit" | "cmd_force_quit") => {
    setQuitting(true);
    invoke(command).catch((reason: unknown) => {
      console.error(`${command} failed`, reason);
      if (alive.current) setQuitting(false);
    });
  };

  return {
    /** The close waiting for an answer; null when none needs one. */
    request: closeNeedsConfirmation(request) ? request : null,
    quitting,
    goBack: () => setRequest(null),
    stopAndQuit: () => quit("cmd_stop_and_quit"),
    forceQuit: () => quit("cmd_force_quit"),
  };
}
