// The tracker view's state and what changes it: the data load and when it is repeated, the timer's ticks and the
// clock between them, the backend's events, the keyboard and the member's commands. The view only lays it out.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../../shared/bridge";
import { formatClock } from "../../shared/format";
import { usePageHidden } from "../../shared/pageHidden";
import { isPolicyRefusal, isServerRefusal } from "../../shared/refusals";
import { useAlive } from "../../shared/useAlive";
import { useBackendEvent } from "../../shared/useBackendEvent";
import { interpolatedSeconds, sessionMark, trayUpdateDue, type TrayUpdate } from "./clock";
import { keyAction } from "./keys";
import { chooseProject, followTick, type Project } from "./picker";
import type { Online } from "./status";
import { isSignOutSummary } from "./signOut";
import {
  accessAfterRevoke,
  afterTick,
  INITIAL,
  reduceTracker,
  type TrackerAction,
  type TrackerViewState,
} from "./trackerState";
import type { TimerPayload, TimerState } from "./types";

export const FOCUS_REFRESH_MS = 60_000;
export const START_CHECK_MS = 5_000;

export function useTracker(onLogout: () => void) {
  const [state, render] = useState(INITIAL);
  // The state as of the last change, for the handlers: two events in a row see each other before React renders.
  const live = useRef(state);
  // A change that keeps the same state (a hidden window's tick, a clock step within the same second) asks React for
  // nothing: no render is scheduled and nothing is allocated for it.
  const commit = useCallback((next: TrackerViewState) => {
    if (next === live.current) return;
    live.current = next;
    render(next);
  }, []);
  const dispatch = useCallback((action: TrackerAction) => commit(reduceTracker(live.current, action)), [commit]);
  const set = useCallback((patch: Partial<TrackerViewState>) => dispatch({ type: "set", patch }), [dispatch]);

  const alive = useAlive();
  const tickSeen = useRef(false);
  // Page times are monotonic, so a change of the wall clock neither rushes nor reverses the clock or the throttles.
  const base = useRef({ secs: 0, atMs: performance.now() });
  const lastTray = useRef<TrayUpdate | null>(null);
  const startCheck = useRef<{ timer: ReturnType<typeof setTimeout> | null; generation: number }>({
    timer: null,
    generation: 0,
  });
  const cancels = useRef<Record<string, () => void>>({});
  const askServer = useRef<() => void>(() => {});
  const lastFocusRefresh = useRef<number | null>(null);

  useEffect(() => {
    return () => {
      for (const cancel of Object.values(cancels.current)) cancel();
      if (startCheck.current.timer) clearTimeout(startCheck.current.timer);
    };
  }, []);

  // One load of the view's data; all four answers or nothing. `slot` names the trigger whose previous load it
  // cancels.
  const load = useCallback(
    (slot?: string) => {
      let cancelled = false;
      if (slot) {
        cancels.current[slot]?.();
        cancels.current[slot] = () => {
          cancelled = true;
        };
      }
      set({ loadFailed: false });
      Promise.all([
        invoke<Project[]>("cmd_get_projects"),
        invoke<number>("cmd_get_today_secs"),
        invoke<TimerState>("cmd_get_timer_state"),
        invoke<string | null>("cmd_get_preference", { key: "last_project_id" }),
      ]).then(
        ([list, today, timer, last]) => {
          if (cancelled || !alive.current) return;
          const before = live.current;
          dispatch({ type: "loaded", list, today, timer, last, tickSeen: tickSeen.current });
          if (!timer || typeof timer !== "object") return;
          // A stopped session's clock counts on from the day's total the load brought.
          if (!timer.is_running && !before.running)
            base.current = { secs: live.current.displayed, atMs: performance.now() };
          const projects = live.current.projects;
          // Nothing stored when the view opens: the server is asked, so a list that failed to come shows as a failure
          // rather than as no projects.
          if (slot === "create" && projects.length === 0) askServer.current();
        },
        () => {
          if (cancelled || !alive.current) return;
          set({ loadFailed: true, loaded: true });
        },
      );
    },
    [dispatch, set],
  );

  // Retry asks the server: the stored list is what it failed to bring. Its refusal shows as a failed load.
  const fetchFromServer = useCallback(() => {
    set({ loadFailed: false });
    invoke("cmd_refresh_projects").then(
      () => alive.current && load(),
      () => alive.current && set({ loadFailed: true, loaded: true }),
    );
  }, [load, set]);
  const reload = () => {
    set({ loaded: false });
    fetchFromServer();
  };

  const readRequireNotes = useCallback(
    () =>
      invoke<boolean>("cmd_get_require_notes").then(
        (r) => alive.current && set({ notesRequired: r === true }),
        // The mark keeps what it showed; the next focus of the window reads it again.
        () => {},
      ),
    [set],
  );

  useEffect(() => {
    askServer.current = fetchFromServer;
  }, [fetchFromServer]);
  useEffect(() => {
    load("create");
    readRequireNotes();
    invoke<{ compact_mode: boolean }>("cmd_get_client_prefs").then(
      (p) => alive.current && set({ compact: p?.compact_mode === true }),
      // The full layout stays; "compact-mode-changed" still switches it.
      () => {},
    );
    invoke<boolean>("cmd_autostart_is_enabled").then(
      (on) => alive.current && set({ launchAtLogin: on === true }),
      // Shown as off; the menu reads it again each time it opens.
      () => {},
    );
  }, [load, readRequireNotes, set]);

  useBackendEvent("projects-updated", () => load("projects-updated"));

  // The organisation whose tracking settings apply follows the selection, starting with none at creation.
  const orgId = state.selected?.org_id ?? null;
  const appliedOrg = useRef<string | null | undefined>(undefined);
  useEffect(() => {
    if (appliedOrg.current === orgId) return;
    appliedOrg.current = orgId;
    invoke("cmd_apply_project_settings", { orgId }).catch((e: unknown) =>
      console.error("cmd_apply_project_settings failed", e),
    );
  }, [orgId]);

  // The session's note mark: set when the view sees running turn on.
  const wasRunning = useRef(false);
  useEffect(() => {
    if (state.running && !wasRunning.current) set({ mark: sessionMark(Date.now()), hasNote: false });
    wasRunning.current = state.running;
  }, [state.running, set]);

  const checkNotes = useCallback(() => {
    const since = live.current.mark;
    if (since === null) {
      set({ hasNote: false });
      return;
    }
    invoke<unknown[]>("cmd_list_session_notes", { since }).then(
      (notes) => {
        if (alive.current && live.current.mark === since) set({ hasNote: Array.isArray(notes) && notes.length > 0 });
      },
      // The note mark stays as it was; the next focus of the window asks again.
      () => {},
    );
  }, [set]);
  useEffect(checkNotes, [state.mark, checkNotes]);

  useEffect(() => {
    const onFocus = () => {
      checkNotes();
      const now = performance.now();
      if (lastFocusRefresh.current !== null && now - lastFocusRefresh.current < FOCUS_REFRESH_MS) return;
      lastFocusRefresh.current = now;
      load("focus");
      invoke("cmd_refresh_projects").then(
        () => alive.current && load("focus"),
        // The load just made shows the stored list; a failed load would say so itself.
        () => {},
      );
      invoke("cmd_refresh_settings").then(
        () => {
          if (alive.current) readRequireNotes();
        },
        // The settings in force stay; a focus a minute later asks again.
        () => {},
      );
    };
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [load, checkNotes, readRequireNotes]);

  const cancelStartCheck = () => {
    startCheck.current.generation++;
    if (startCheck.current.timer) clearTimeout(startCheck.current.timer);
    startCheck.current.timer = null;
  };

  const start = () => {
    const project = live.current.selected;
    if (!project || live.current.starting) return;
    set({ starting: true });
    invoke("start_worker_timer", { projectId: project.remote_id }).then(
      () => {
        if (!alive.current) return;
        cancelStartCheck();
        const generation = startCheck.current.generation;
        startCheck.current.timer = setTimeout(() => {
          startCheck.current.timer = null;
          const current = () => alive.current && startCheck.current.generation === generation;
          invoke<TimerState>("cmd_get_timer_state")
            .then((s) => {
              if (current() && s.is_running) set({ running: true, onBreak: s.on_break });
            })
            // Only ends "Starting…" sooner: the ticks tell the session's state either way.
            .catch(() => {})
            .finally(() => current() && set({ starting: false }));
        }, START_CHECK_MS);
      },
      (rejection: unknown) => {
        if (!alive.current) return;
        const reason = (rejection as { reason?: unknown } | null)?.reason;
        if (isPolicyRefusal(reason)) set({ policyRefusal: reason });
        else console.error("start_worker_timer failed", rejection);
        set({ starting: false });
      },
    );
  };
  const stop = () =>
    void invoke("stop_worker_timer").catch((e: unknown) => console.error("stop_worker_timer failed", e));
  const takeBreak = () =>
    void invoke("break_worker_timer").catch((e: unknown) => console.error("break_worker_timer failed", e));
  const openNote = () => {
    const project = live.current.selected;
    if (!project) return;
    invoke("cmd_open_notes_window", { projectId: project.remote_id }).catch((e: unknown) =>
      console.error("[notes] open window failed", e),
    );
  };

  // The clock, the break countdown and the activity figure change every second; while the window is hidden the
  // latest of them wait here and are shown when it comes back. Everything else a tick does happens at once.
  const held = useRef<{ tick?: TimerPayload; percent?: number }>({});
  // Sets the running clock from its base and waits for its next second: after a tick and once the window is shown
  // (a hidden window's clock waits for neither).
  const resumeClock = useRef(() => {});
  // Starts the idle lock's count again once the window is shown.
  const resumeIdleCount = useRef(() => {});
  const hidden = usePageHidden(() => {
    const { tick, percent } = held.current;
    held.current = {};
    const figures: { displayed?: number; breakLeft?: number; activity?: number } = {};
    if (tick) {
      // A running clock goes where its own count would have taken it.
      const secs = base.current.secs;
      figures.displayed = tick.is_running ? interpolatedSeconds(secs, base.current.atMs, performance.now()) : secs;
      figures.breakLeft = tick.break_secs;
    }
    if (percent !== undefined) figures.activity = percent;
    dispatch({ type: "shown", ...figures });
    resumeClock.current();
    resumeIdleCount.current();
  });

  useBackendEvent<TimerPayload>("timer-tick", (e) => {
    const p = e.payload;
    const now = performance.now();
    tickSeen.current = true;
    base.current.secs = p.total_secs;
    base.current.atMs = now;
    if (hidden.current) held.current.tick = p;
    // Called directly rather than dispatched: a tick that changes nothing allocates not even an action.
    commit(afterTick(live.current, p, !hidden.current));
    resumeClock.current();
    cancelStartCheck();
    if (p.project_id != null) {
      const next = followTick(live.current.projects, live.current.selected, p.project_id);
      if (next) {
        set({ selected: next });
        // Not remembered, the choice still holds until the window closes.
        invoke("cmd_set_preference", { key: "last_project_id", value: next.remote_id }).catch(() => {});
      }
    }
    // A break counts as running here: the tray's timer item stops it, and offers Start again once it ends.
    const stoppable = p.is_running || p.on_break;
    if (trayUpdateDue(lastTray.current, stoppable, now)) {
      lastTray.current = { atMs: now, running: stoppable };
      // A tray left behind is set again by the next update that is due.
      invoke("cmd_update_tray_status", { isRunning: p.is_running, timeStr: formatClock(p.total_secs) }).catch(() => {});
    }
  });

  // Between ticks the clock advances on its own, at most one second past the last tick: the seconds it shows change
  // only when a tick moves the base and once a second after it, so a timer for that moment does what a frame loop
  // would, without a task on every frame (whose garbage grew the page's heap by a tenth of a MiB a second while the
  // window was shown). A hidden window keeps no timer; a tick or the shown window sets the clock at once.
  useEffect(() => {
    if (!state.running || state.onBreak) return;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const step = () => {
      timer = null;
      if (hidden.current) return;
      const now = performance.now();
      dispatch({ type: "frame", secs: interpolatedSeconds(base.current.secs, base.current.atMs, now) });
      const wait = base.current.atMs + 1000 - now;
      if (wait > 0) timer = setTimeout(step, wait);
    };
    resumeClock.current = () => {
      if (timer !== null) clearTimeout(timer);
      step();
    };
    resumeClock.current();
    return () => {
      if (timer !== null) clearTimeout(timer);
      resumeClock.current = () => {};
    };
  }, [state.running, state.onBreak, dispatch, hidden]);

  const choose = (id: string) => {
    const p = chooseProject(live.current.projects, id);
    set({ selected: p });
    // Not remembered, the choice still holds until the window closes.
    if (p) invoke("cmd_set_preference", { key: "last_project_id", value: p.remote_id }).catch(() => {});
  };

  useBackendEvent("project-access-revoked", async () => {
    // Without a refresh the stored list is read: it already lacks a project the server has taken away.
    await invoke("cmd_refresh_projects").catch(() => {});
    if (!alive.current) return;
    let list: Project[];
    try {
      list = await invoke<Project[]>("cmd_get_projects");
    } catch {
      // The list shown stays; the backend's next "projects-updated" loads it again.
      return;
    }
    if (!alive.current) return;
    list = Array.isArray(list) ? list : [];
    set({ projects: list });
    const removed = accessAfterRevoke(live.current, list);
    if (removed !== "none") {
      invoke("stop_worker_timer").catch((e: unknown) => console.error("stop_worker_timer failed", e));
      set({ accessRemoved: removed });
    }
  });

  // Connectivity: the answer of the status command counts only while no event has told us, so it is asked once the
  // subscription stands.
  const online = (v: boolean): Online => (v ? "online" : "offline");
  useBackendEvent<boolean>(
    "connectivity-changed",
    (e) => set({ online: online(e.payload) }),
    () =>
      invoke<boolean | null>("cmd_get_online_status").then(
        (v) => {
          if (alive.current && typeof v === "boolean" && live.current.online === "unknown") set({ online: online(v) });
        },
        // Unknown until the first "connectivity-changed".
        () => {},
      ),
  );
  // What the engine itself sees of the network: only with none at all is the member offline.
  useEffect(() => {
    const follow = () => set({ networkUp: navigator.onLine !== false });
    window.addEventListener("online", follow);
    window.addEventListener("offline", follow);
    return () => {
      window.removeEventListener("online", follow);
      window.removeEventListener("offline", follow);
    };
  }, [set]);
  useBackendEvent<string>("sync-completed", (e) => set({ lastSync: e.payload, syncFailures: 0 }));
  useBackendEvent<number>("sync-failed", (e) => dispatch({ type: "sync-failed", failures: e.payload }));
  useBackendEvent("sync-recovered", () => set({ syncFailures: 0, periodLocked: false }));
  useBackendEvent("period-locked", () => set({ periodLocked: true }));
  useBackendEvent<{ reason?: unknown } | null>("tracking-policy-refused", (e) => {
    const reason = e.payload?.reason;
    if (isServerRefusal(reason)) set({ serverRefusal: reason });
    else console.error("unknown tracking-policy-refused reason", reason);
    if (live.current.running)
      invoke("stop_worker_timer").catch((e: unknown) => console.error("stop_worker_timer failed", e));
  });
  useBackendEvent<unknown>("tracking-stopped-by-policy", (e) => {
    if (isPolicyRefusal(e.payload)) set({ policyRefusal: e.payload });
    else console.error("unknown tracking-stopped-by-policy reason", e.payload);
  });
  useBackendEvent<boolean>("idle-active", (e) => set({ idleOpen: e.payload === true }));
  // The idle lock counts the time away once a second while it is seen; a hidden window runs no timer for it and
  // shows the time so far as it comes back.
  useEffect(() => {
    set({ idleElapsed: 0 });
    if (!state.idleOpen) return;
    const since = performance.now();
    let timer: ReturnType<typeof setInterval> | null = null;
    const count = () => {
      if (hidden.current) {
        clearInterval(timer!);
        timer = null;
      } else set({ idleElapsed: performance.now() - since });
    };
    resumeIdleCount.current = () => {
      if (timer !== null || hidden.current) return;
      set({ idleElapsed: performance.now() - since });
      timer = setInterval(count, 1000);
    };
    if (!hidden.current) timer = setInterval(count, 1000);
    return () => {
      if (timer !== null) clearInterval(timer);
      resumeIdleCount.current = () => {};
    };
  }, [state.idleOpen, set, hidden]);

  useBackendEvent<boolean>("compact-mode-changed", (e) => set({ compact: e.payload === true }));
  useBackendEvent<{ percent: number }>("activity-tick", (e) => {
    if (hidden.current) held.current.percent = e.payload.percent;
    else set({ activity: e.payload.percent });
  });

  const toggleCompact = () => {
    const next = !live.current.compact;
    set({ compact: next });
    invoke("cmd_set_compact_mode", { compact: next }).catch(() => alive.current && set({ compact: !next }));
  };
  const toggleLaunchAtLogin = () => {
    const next = !live.current.launchAtLogin;
    invoke(next ? "cmd_autostart_enable" : "cmd_autostart_disable").then(
      () => alive.current && set({ launchAtLogin: next }),
      (e: unknown) => console.error(`${next ? "cmd_autostart_enable" : "cmd_autostart_disable"} failed`, e),
    );
  };
  // The start-at-login mark is read again each time the menu opens: the preferences window may have changed it.
  const toggleMenu = () => {
    dispatch({ type: "toggle-menu" });
    if (!live.current.menuOpen) return;
    invoke<boolean>("cmd_autostart_is_enabled").then(
      (on) => alive.current && typeof on === "boolean" && set({ launchAtLogin: on }),
      // The mark shown stays.
      () => {},
    );
  };
  const askSignOut = () => {
    dispatch({ type: "ask-sign-out" });
    invoke<unknown>("cmd_get_sign_out_summary").then(
      (s) => alive.current && live.current.confirmSignOut && set({ signOutSummary: isSignOutSummary(s) ? s : null }),
      // The dialog asks without the counts of what a sign-out would delete.
      () => {},
    );
  };
  const signOut = () => {
    invoke("cmd_logout", { keepData: false }).then(
      () => alive.current && onLogout(),
      (e: unknown) => console.error("cmd_logout failed", e),
    );
  };

  // The keyboard, in both layouts.
  const keyState = useRef({ start, stop, reload });
  keyState.current = { start, stop, reload };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      switch (keyAction(e, live.current.loadFailed)) {
        case "escape":
          dispatch({ type: "escape" });
          return;
        case "reload":
          e.preventDefault();
          keyState.current.reload();
          return;
        case "toggle":
          e.preventDefault();
          if (live.current.running) keyState.current.stop();
          else keyState.current.start();
          return;
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [dispatch]);

  return {
    state,
    start,
    stop,
    takeBreak,
    openNote,
    choose,
    reload,
    toggleCompact,
    toggleLaunchAtLogin,
    toggleMenu,
    closeMenu: () => set({ menuOpen: false }),
    askSignOut,
    cancelSignOut: () => set({ confirmSignOut: false }),
    signOut,
    clearPolicyRefusal: () => set({ policyRefusal: null }),
    clearServerRefusal: () => set({ serverRefusal: null }),
    closeAccessRemoved: () => set({ accessRemoved: "none" }),
  };
}
