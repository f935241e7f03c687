// What the main window shows while a member is signed in: the shared state of the view, its data load and when it
// is repeated, the keyboard, and the full and compact layouts built from the modules beside this file.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, listen } from "../../shared/bridge";
import { formatClock } from "../../shared/format";
import { isPolicyRefusal, isServerRefusal, type PolicyRefusalCode, type ServerRefusalCode } from "../../shared/refusals";
import { Spinner } from "../../shared/Spinner";
import { usePageHidden } from "../../shared/pageHidden";
import { useBackendEvent } from "../../shared/useBackendEvent";
import { AccountMenu, SignOutDialog } from "./AccountMenu";
import { ClockRegion, ControlsRegion } from "./ClockAndControls";
import { displayAfterTick, interpolatedSeconds, sessionMark, trayUpdateDue, type TrayUpdate } from "./clock";
import { CompactLayout } from "./CompactLayout";
import { CompactIcon } from "./icons";
import { keyAction } from "./keys";
import { AccessRemovedDialog, ProjectRegion } from "./ProjectRegion";
import { chooseProject, followTick, selectOnLoad, type Project } from "./picker";
import { IdleLock, RefusalDialogs, StatusLine } from "./StatusLine";
import { SYNC_ERROR_THRESHOLD, type Online } from "./status";
import type { AccessRemoved, TimerPayload, TimerState, User } from "./types";

export interface TrackerViewProps {
  user: User;
  onLogout: () => void;
}

export const FOCUS_REFRESH_MS = 60_000;
export const START_CHECK_MS = 5_000;

export function TrackerView({ user, onLogout }: TrackerViewProps) {
  const [projects, setProjectsState] = useState<Project[]>([]);
  const [selected, setSelectedState] = useState<Project | null>(null);
  const [displayed, setDisplayed] = useState(0);
  const [running, setRunningState] = useState(false);
  const [onBreak, setOnBreak] = useState(false);
  const [breakLeft, setBreakLeft] = useState(0);
  const [breakSeen, setBreakSeen] = useState(0);
  const [starting, setStartingState] = useState(false);
  const [loaded, setLoaded] = useState(false);
  const [loadFailed, setLoadFailedState] = useState(false);
  const [notesRequired, setNotesRequired] = useState(false);
  const [mark, setMark] = useState<string | null>(null);
  const [hasNote, setHasNote] = useState(false);
  const [online, setOnline] = useState<Online>("unknown");
  const [syncError, setSyncError] = useState(false);
  const [periodLocked, setPeriodLocked] = useState(false);
  const [lastSync, setLastSync] = useState<string | null>(null);
  const [policyRefusal, setPolicyRefusal] = useState<PolicyRefusalCode | null>(null);
  const [serverRefusal, setServerRefusal] = useState<ServerRefusalCode | null>(null);
  const [idleOpen, setIdleOpen] = useState(false);
  const [idleElapsed, setIdleElapsed] = useState(0);
  const [accessRemoved, setAccessRemoved] = useState<AccessRemoved>("none");
  const [compact, setCompact] = useState(false);
  const [activity, setActivity] = useState<number | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const [launchAtLogin, setLaunchAtLogin] = useState(false);
  const [confirmSignOut, setConfirmSignOut] = useState(false);
  const [unsent, setUnsent] = useState(0);

  // Current copies for the handlers, written together with the state so that two events in a row see each other.
  const live = useRef({ projects, selected, running, starting, loadFailed });
  const setProjects = (v: Project[]) => ((live.current.projects = v), setProjectsState(v));
  const setSelected = (v: Project | null) => ((live.current.selected = v), setSelectedState(v));
  const setRunning = (v: boolean) => ((live.current.running = v), setRunningState(v));
  const setStarting = (v: boolean) => ((live.current.starting = v), setStartingState(v));
  const setLoadFailed = (v: boolean) => ((live.current.loadFailed = v), setLoadFailedState(v));

  const alive = useRef(true);
  const tickSeen = useRef(false);
  // Page times are monotonic, so a change of the wall clock neither rushes nor reverses the clock or the throttles.
  const base = useRef({ secs: 0, atMs: performance.now() });
  const lastTray = useRef<TrayUpdate | null>(null);
  const startCheck = useRef<{ timer: ReturnType<typeof setTimeout> | null; generation: number }>({ timer: null, generation: 0 });
  const cancels = useRef<Record<string, () => void>>({});
  const lastFocusRefresh = useRef<number | null>(null);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      for (const cancel of Object.values(cancels.current)) cancel();
      if (startCheck.current.timer) clearTimeout(startCheck.current.timer);
    };
  }, []);

  // One load of the view's data; all four answers or nothing. `slot` names the trigger whose previous load it
  // cancels.
  const load = useCallback((slot?: string) => {
    let cancelled = false;
    if (slot) {
      cancels.current[slot]?.();
      cancels.current[slot] = () => {
        cancelled = true;
      };
    }
    setLoadFailed(false);
    Promise.all([
      invoke<Project[]>("cmd_get_projects"),
      invoke<number>("cmd_get_today_secs"),
      invoke<TimerState>("cmd_get_timer_state"),
      invoke<string | null>("cmd_get_preference", { key: "last_project_id" }),
    ]).then(
      ([list, today, state, last]) => {
        if (cancelled || !alive.current) return;
        if (!state || typeof state !== "object") {
          setLoadFailed(true);
          setLoaded(true);
          return;
        }
        const projectList = Array.isArray(list) ? list : [];
        setProjects(projectList);
        if (!state.is_running && !live.current.running) {
          const secs = typeof today === "number" ? today : 0;
          setDisplayed(secs);
          base.current = { secs, atMs: performance.now() };
        }
        if (!tickSeen.current) {
          setRunning(state.is_running);
          setOnBreak(state.on_break);
        }
        setSelected(selectOnLoad(projectList, live.current.selected, state.project_id ?? null, last ?? null));
        setLoaded(true);
      },
      () => {
        if (cancelled || !alive.current) return;
        setLoadFailed(true);
        setLoaded(true);
      },
    );
  }, []);

  const reload = () => {
    setLoaded(false);
    load();
  };

  useEffect(() => {
    load("create");
    invoke<boolean>("cmd_get_require_notes").then((r) => alive.current && setNotesRequired(r === true), () => {});
    invoke<{ compact_mode: boolean }>("cmd_get_client_prefs").then(
      (p) => alive.current && setCompact(p?.compact_mode === true),
      () => {},
    );
    invoke<boolean>("cmd_autostart_is_enabled").then((on) => alive.current && setLaunchAtLogin(on === true), () => {});
  }, [load]);

  useBackendEvent("projects-updated", () => load("projects-updated"));

  // The organisation whose tracking settings apply follows the selection, starting with none at creation.
  const orgId = selected?.org_id ?? null;
  const appliedOrg = useRef<string | null | undefined>(undefined);
  useEffect(() => {
    if (appliedOrg.current === orgId) return;
    appliedOrg.current = orgId;
    invoke("cmd_apply_project_settings", { orgId }).catch(() => {});
  }, [orgId]);

  // The session's note mark: set when the view sees running turn on.
  const wasRunning = useRef(false);
  useEffect(() => {
    if (running && !wasRunning.current) {
      setMark(sessionMark(Date.now()));
      setHasNote(false);
    }
    wasRunning.current = running;
  }, [running]);

  const markRef = useRef(mark);
  markRef.current = mark;
  const checkNotes = useCallback(() => {
    const since = markRef.current;
    if (since === null) {
      setHasNote(false);
      return;
    }
    invoke<unknown[]>("cmd_list_session_notes", { since }).then((notes) => {
      if (alive.current && markRef.current === since) setHasNote(Array.isArray(notes) && notes.length > 0);
    }, () => {});
  }, []);
  useEffect(checkNotes, [mark, checkNotes]);

  useEffect(() => {
    const onFocus = () => {
      checkNotes();
      const now = performance.now();
      if (lastFocusRefresh.current !== null && now - lastFocusRefresh.current < FOCUS_REFRESH_MS) return;
      lastFocusRefresh.current = now;
      load("focus");
      invoke("cmd_refresh_projects").then(() => alive.current && load("focus"), () => {});
      invoke("cmd_refresh_settings").then(() => {
        if (!alive.current) return;
        invoke<boolean>("cmd_get_require_notes").then((r) => alive.current && setNotesRequired(r === true), () => {});
      }, () => {});
    };
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [load, checkNotes]);

  const cancelStartCheck = () => {
    startCheck.current.generation++;
    if (startCheck.current.timer) clearTimeout(startCheck.current.timer);
    startCheck.current.timer = null;
  };

  const start = () => {
    const project = live.current.selected;
    if (!project || live.current.starting) return;
    setStarting(true);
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
              if (current() && s.is_running) {
                setRunning(true);
                setOnBreak(s.on_break);
              }
            })
            .catch(() => {})
            .finally(() => current() && setStarting(false));
        }, START_CHECK_MS);
      },
      (rejection: unknown) => {
        if (!alive.current) return;
        const reason = (rejection as { reason?: unknown } | null)?.reason;
        if (isPolicyRefusal(reason)) setPolicyRefusal(reason);
        else console.error("start_worker_timer failed", rejection);
        setStarting(false);
      },
    );
  };
  const stop = () => void invoke("stop_worker_timer").catch((e: unknown) => console.error("stop_worker_timer failed", e));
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
  const showTick = (p: TimerPayload) => {
    setDisplayed((d) => displayAfterTick(p.total_secs, p.is_running, d));
    setBreakLeft(p.break_secs);
  };
  const hidden = usePageHidden(() => {
    const { tick, percent } = held.current;
    held.current = {};
    if (tick) {
      // A running clock goes where its frames would have taken it.
      const secs = base.current.secs;
      setDisplayed(tick.is_running ? interpolatedSeconds(secs, base.current.atMs, performance.now()) : secs);
      setBreakLeft(tick.break_secs);
    }
    if (percent !== undefined) setActivity(percent);
  });

  useBackendEvent<TimerPayload>("timer-tick", (e) => {
    const p = e.payload;
    const now = performance.now();
    tickSeen.current = true;
    base.current = { secs: p.total_secs, atMs: now };
    if (hidden.current) held.current.tick = p;
    else showTick(p);
    setRunning(p.is_running);
    setOnBreak(p.on_break);
    setBreakSeen((seen) => (p.on_break ? Math.max(seen, p.break_secs) : 0));
    setStarting(false);
    cancelStartCheck();
    if (p.project_id != null) {
      const next = followTick(live.current.projects, live.current.selected, p.project_id);
      if (next) {
        setSelected(next);
        invoke("cmd_set_preference", { key: "last_project_id", value: next.remote_id }).catch(() => {});
      }
    }
    if (trayUpdateDue(lastTray.current, p.is_running, now)) {
      lastTray.current = { atMs: now, running: p.is_running };
      invoke("cmd_update_tray_status", { isRunning: p.is_running, timeStr: formatClock(p.total_secs) }).catch(() => {});
    }
  });

  // Between ticks the clock advances on animation frames, at most one second past the last tick.
  useEffect(() => {
    if (!running || onBreak) return;
    let frame = 0;
    const step = () => {
      const candidate = interpolatedSeconds(base.current.secs, base.current.atMs, performance.now());
      if (!hidden.current) setDisplayed((d) => (candidate !== d ? candidate : d));
      frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [running, onBreak]);

  // After a pick the next press is Start, so Space starts the session instead of opening the list again.
  const startButton = useRef<HTMLButtonElement>(null);
  const focusStart = () => setTimeout(() => startButton.current?.focus(), 0);
  const choose = (id: string) => {
    const p = chooseProject(live.current.projects, id);
    setSelected(p);
    if (p) invoke("cmd_set_preference", { key: "last_project_id", value: p.remote_id }).catch(() => {});
  };

  useBackendEvent("project-access-revoked", async () => {
    await invoke("cmd_refresh_projects").catch(() => {});
    if (!alive.current) return;
    let list: Project[];
    try {
      list = await invoke<Project[]>("cmd_get_projects");
    } catch {
      return;
    }
    if (!alive.current) return;
    list = Array.isArray(list) ? list : [];
    setProjects(list);
    const tracked = live.current.selected;
    if (live.current.running && tracked && !list.some((p) => p.remote_id === tracked.remote_id)) {
      invoke("stop_worker_timer").catch(() => {});
      setAccessRemoved(list.length === 0 ? "all" : "project");
    }
  });

  // Connectivity: the answer of the status command counts only while no event has told us.
  const onlineRef = useRef<Online>("unknown");
  const applyOnline = (v: Online) => {
    onlineRef.current = v;
    setOnline(v);
  };
  useEffect(() => {
    let active = true;
    let unlisten: (() => void) | undefined;
    listen<boolean>("connectivity-changed", (e) => {
      if (active) applyOnline(e.payload ? "online" : "offline");
    }).then(
      (u) => {
        if (!active) return u();
        unlisten = u;
        invoke<boolean | null>("cmd_get_online_status").then((v) => {
          if (active && typeof v === "boolean" && onlineRef.current === "unknown") applyOnline(v ? "online" : "offline");
        }, () => {});
      },
      () => {},
    );
    return () => {
      active = false;
      unlisten?.();
    };
  }, []);
  useBackendEvent<string>("sync-completed", (e) => {
    setLastSync(e.payload);
    setSyncError(false);
  });
  useBackendEvent<number>("sync-failed", (e) => {
    if (e.payload >= SYNC_ERROR_THRESHOLD) setSyncError(true);
  });
  useBackendEvent("sync-recovered", () => {
    setSyncError(false);
    setPeriodLocked(false);
  });
  useBackendEvent("period-locked", () => setPeriodLocked(true));
  useBackendEvent<{ reason?: unknown } | null>("tracking-policy-refused", (e) => {
    const reason = e.payload?.reason;
    if (isServerRefusal(reason)) setServerRefusal(reason);
    else console.error("unknown tracking-policy-refused reason", reason);
    if (live.current.running) invoke("stop_worker_timer").catch(() => {});
  });
  useBackendEvent<unknown>("tracking-stopped-by-policy", (e) => {
    if (isPolicyRefusal(e.payload)) setPolicyRefusal(e.payload);
    else console.error("unknown tracking-stopped-by-policy reason", e.payload);
  });
  useBackendEvent<boolean>("idle-active", (e) => setIdleOpen(e.payload === true));
  useEffect(() => {
    setIdleElapsed(0);
    if (!idleOpen) return;
    const since = performance.now();
    const timer = setInterval(() => setIdleElapsed(performance.now() - since), 1000);
    return () => clearInterval(timer);
  }, [idleOpen]);

  useBackendEvent<boolean>("compact-mode-changed", (e) => setCompact(e.payload === true));
  useBackendEvent<{ percent: number }>("activity-tick", (e) => {
    if (hidden.current) held.current.percent = e.payload.percent;
    else setActivity(e.payload.percent);
  });

  const toggleCompact = () => {
    const next = !compact;
    setCompact(next);
    invoke("cmd_set_compact_mode", { compact: next }).catch(() => alive.current && setCompact(!next));
  };
  const toggleLaunchAtLogin = () => {
    const next = !launchAtLogin;
    invoke(next ? "cmd_autostart_enable" : "cmd_autostart_disable").then(
      () => alive.current && setLaunchAtLogin(next),
      (e: unknown) => console.error(`${next ? "cmd_autostart_enable" : "cmd_autostart_disable"} failed`, e),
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
          setConfirmSignOut(false);
          setMenuOpen(false);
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
  }, []);

  if (!loaded)
    return (
      <div className="flex h-full w-full items-center justify-center bg-[#0f172a]">
        <Spinner size={20} colour="accent" />
      </div>
    );

  const session = { running, onBreak, starting, displayed, breakLeft, breakSeen, selected };

  if (compact)
    return (
      <CompactLayout
        {...session}
        activity={activity}
        idleOpen={idleOpen}
        idleElapsed={idleElapsed}
        onExpand={toggleCompact}
        onStart={start}
        onStop={stop}
        onTakeBreak={takeBreak}
      />
    );

  return (
    <div className="tracker-page relative flex h-full w-full flex-col overflow-hidden bg-[linear-gradient(to_bottom,#ffffff,#f8fbff)] text-[#0f172a] select-none">
      <header className="tracker-header flex shrink-0 items-center justify-between p-[16px]">
        <div className="tracker-brand flex items-center gap-[4px]">
          <img src="/playstore.png" alt="" className="h-[28px] w-[28px]" />
          <span className="tracker-logo-text text-[18px] font-semibold text-[#062587]">Kelvaro</span>
        </div>
        <AccountMenu
          user={user}
          open={menuOpen}
          launchAtLogin={launchAtLogin}
          onToggle={() => setMenuOpen((o) => !o)}
          onClose={() => setMenuOpen(false)}
          onLaunchAtLogin={toggleLaunchAtLogin}
          onSignOut={() => {
            setMenuOpen(false);
            setConfirmSignOut(true);
            // What a sign-out would delete, said in the confirmation.
            setUnsent(0);
            invoke<number>("cmd_get_unsynced_count").then((n) => alive.current && setUnsent(typeof n === "number" ? n : 0), () => {});
          }}
        />
      </header>
      <main className="tracker-content flex min-h-0 flex-1 items-center justify-center p-[24px]">
        <div className="tracker-panel flex w-full max-w-[377px] flex-col gap-[18px]">
          <ProjectRegion
            projects={projects}
            selected={selected}
            locked={running || onBreak}
            loadFailed={loadFailed}
            onChoose={choose}
            onPicked={focusStart}
            onRetry={reload}
          />
          <ClockRegion {...session} />
          <ControlsRegion
            {...session}
            noteDot={notesRequired && !hasNote}
            startRef={startButton}
            onStart={start}
            onStop={stop}
            onTakeBreak={takeBreak}
            onNote={openNote}
          />
        </div>
      </main>
      <footer className="tracker-footer flex shrink-0 items-center justify-between border-t border-[#e2e8f0] bg-white/70 px-[20px] py-[8px] backdrop-blur-sm">
        <StatusLine online={online} syncError={syncError} periodLocked={periodLocked} lastSync={lastSync} />
        <button
          type="button"
          aria-label="Compact mode"
          title="Compact mode"
          onClick={toggleCompact}
          className="flex h-[24px] w-[24px] cursor-pointer items-center justify-center rounded-[6px] text-[#64748b] transition-colors hover:bg-[#eef2f9] hover:text-[#0f172a]"
        >
          <CompactIcon size={14} />
        </button>
      </footer>
      {idleOpen && <IdleLock elapsedMs={idleElapsed} compact={false} />}
      <RefusalDialogs
        policy={policyRefusal}
        server={serverRefusal}
        onClearPolicy={() => setPolicyRefusal(null)}
        onClearServer={() => setServerRefusal(null)}
      />
      {accessRemoved !== "none" && <AccessRemovedDialog kind={accessRemoved} onClose={() => setAccessRemoved("none")} />}
      {confirmSignOut && <SignOutDialog running={running || onBreak} unsent={unsent} onSignOut={signOut} onCancel={() => setConfirmSignOut(false)} />}
    </div>
  );
}
