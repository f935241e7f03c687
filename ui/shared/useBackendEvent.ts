import { useEffect, useRef } from "react";
import { listen, type BackendEvent } from "./bridge";

/**
 * Subscribes to a backend event for the lifetime of the component. The latest handler is called for each event, so
 * a handler that closes over current state never goes stale and a new handler never subscribes again. A
 * subscription that resolves after the component went away (or the name changed) is cancelled at once and delivers
 * nothing; a failed subscription is neither retried nor reported. `onSubscribed` runs once the subscription stands,
 * for a question whose answer must not miss an event sent while it was asked.
 */
export function useBackendEvent<T = unknown>(
  name: string,
  handler: (event: BackendEvent<T>) => void,
  onSubscribed?: () => void,
): void {
  const latest = useRef(handler);
  latest.current = handler;
  const subscribed = useRef(onSubscribed);
  subscribed.current = onSubscribed;

  useEffect(() => {
    let active = true;
    let unlisten: (() => void) | undefined;
    listen<T>(name, (event) => {
      if (active) latest.current(event);
    }).then(
      (u) => {
        if (!active) return u();
        unlisten = u;
        subscribed.current?.();
      },
      () => {},
    );
    return () => {
      active = false;
      unlisten?.();
    };
  }, [name]);
}
