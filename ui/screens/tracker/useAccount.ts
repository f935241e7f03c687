// Who is signed in: the member the backend has, kept fresh (a change of profile, a refresh for each new member and
// on each focus of the window), and the sign-out an expired session brings.
import { useEffect, useState } from "react";
import { invoke } from "../../shared/bridge";
import { useAlive } from "../../shared/useAlive";
import { useBackendEvent } from "../../shared/useBackendEvent";
import type { User } from "./types";

const asUser = (v: unknown): User | null => (v && typeof v === "object" ? (v as User) : null);

export function useAccount() {
  const [user, setUser] = useState<User | null>(null);
  const [expired, setExpired] = useState(false);
  const [loading, setLoading] = useState(true);
  const alive = useAlive();

  useEffect(() => {
    invoke("cmd_get_current_user").then(
      (u) => {
        if (!alive.current) return;
        setUser(asUser(u));
        setLoading(false);
      },
      () => {
        if (!alive.current) return;
        setUser(null);
        setLoading(false);
      },
    );
  }, [alive]);

  useBackendEvent("user-updated", () => {
    invoke("cmd_get_current_user").then(
      (u) => alive.current && setUser(asUser(u)),
      // The member shown stays as they were; the next change of profile asks again.
      () => {},
    );
  });
  useBackendEvent("session-expired", () => {
    // An expired token is no reason to lose tracked time: this sign-out keeps the unsent records for the next
    // sign-in of the same member.
    const signOut = () => {
      if (!alive.current) return;
      setUser(null);
      setExpired(true);
    };
    invoke("cmd_logout", { keepData: true }).then(signOut, signOut);
  });

  // A new member gets a profile refresh; a focus of the window asks again (the backend limits how often). A refresh
  // that fails keeps the profile shown, and the next focus tries again.
  const remoteId = user?.remote_id;
  useEffect(() => {
    if (remoteId === undefined) return;
    invoke("cmd_refresh_user").catch(() => {});
    const onFocus = () => void invoke("cmd_refresh_user").catch(() => {});
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [remoteId]);

  return {
    user,
    /** The member was signed out because the session ended, not by their own choice. */
    expired,
    loading,
    signedIn: (u: unknown) => {
      setExpired(false);
      setUser(asUser(u));
    },
    signedOut: () => setUser(null),
  };
}
