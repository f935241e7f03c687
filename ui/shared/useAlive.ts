import { useEffect, useRef } from "react";

/**
 * Whether the component is still mounted, for the answers that arrive later: one that comes after the component went
 * away changes nothing. Read `.current` when the answer comes.
 */
export function useAlive(): { readonly current: boolean } {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}
