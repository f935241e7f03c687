// The idle prompt: how long the user was away, why the window appeared, and the one answer (keep, resume or stop).
// The backend closes this window after any answer; the screen never closes it itself.
import { useEffect, useLayoutEffect, useRef, useState, type MouseEvent, type ReactNode, type Ref } from "react";
import { invoke } from "../../shared/bridge";
import { useAlive } from "../../shared/useAlive";
import type { Command } from "../../shared/commands";
import { formatDurationParts } from "../../shared/format";
import { Icon } from "../../shared/Icon";
import { Spinner } from "../../shared/Spinner";
import { useBackendEvent } from "../../shared/useBackendEvent";
import { currentWindow } from "../../shared/window";

export interface IdleParams {
  idleSecs: number;
  reason: string;
}

/** The window's query: "idle_secs" from its leading digits (missing, unparsable or negative: 0), "reason". */
export function readIdleParams(search: string): IdleParams {
  const q = new URLSearchParams(search);
  const n = parseInt(q.get("idle_secs") ?? "", 10);
  return { idleSecs: Number.isFinite(n) && n > 0 ? n : 0, reason: q.get("reason") ?? "AUTO_DISCARDED" };
}

export type IdleAnswer = "keep" | "resume";

export interface IdlePresentation {
  subtitle: string;
  showWorking: boolean;
  primaryLabel: string;
  primaryAnswer: IdleAnswer;
  showOtherProject: boolean;
}

const PAUSED = "Your timer has been paused.";
const OVER_AN_HOUR = "You were away for over an hour — that time can't be counted as work.";

export function idlePresentation(reason: string, idleSecs: number): IdlePresentation {
  const overAnHour = idleSecs > 3600;
  const continuing = (subtitle: string, primaryAnswer: IdleAnswer = "resume"): IdlePresentation => ({
    subtitle,
    showWorking: false,
    primaryLabel: "Continue tracking",
    primaryAnswer,
    showOtherProject: false,
  });
  switch (reason) {
    case "PROMPT":
      return {
        subtitle: overAnHour ? OVER_AN_HOUR : PAUSED,
        showWorking: !overAnHour,
        primaryLabel: "Resume timer",
        primaryAnswer: "resume",
        showOtherProject: true,
      };
    case "AUTO_KEPT":
      return overAnHour
        ? continuing(OVER_AN_HOUR)
        : continuing("Your organization keeps idle time automatically.", "keep");
    case "AUTO_DISCARDED":
      return continuing("Your organization discards idle time automatically.");
    default:
      return continuing(PAUSED);
  }
}

interface Project {
  remote_id: string;
  name: string;
  org_name?: string | null;
}

interface IdlePayload {
  idle_secs: number;
  reason?: string | null;
}

type Busy = "none" | "keeping" | "resuming" | "reassigning" | "stopping";

const projectLabel = (p: Project) => (p.org_name ? `${p.org_name} / ${p.name}` : p.name);

function BusyLabel({ text, ring }: { text: string; ring: "white" | "current" }) {
  return (
    <>
      <span className="mr-[8px] inline-flex">
        <Spinner size={12} colour={ring} />
      </span>
      {text}
    </>
  );
}

const PILL =
  "flex w-full cursor-default items-center justify-center rounded-full py-[10px] text-[14px] font-semibold transition-colors duration-150 disabled:opacity-50";
const SOLID_GREEN = `${PILL} bg-success text-white shadow-[0_8px_21px_var(--color-success-glow)] hover:bg-success-bright`;
const SOLID_BLUE = `${PILL} bg-accent text-white shadow-[0_8px_21px_var(--color-accent-glow)] hover:bg-accent-hover`;
const OUTLINE = `${PILL} border border-control-border bg-white text-text-muted shadow-[0_1px_3px_0_var(--color-control-shadow),0_1px_2px_-1px_var(--color-control-shadow)]`;

function AnswerButton(props: {
  className: string;
  disabled: boolean;
  onClick: () => void;
  busy: ReactNode | null;
  children: ReactNode;
  buttonRef?: Ref<HTMLButtonElement>;
}) {
  return (
    <button
      type="button"
      ref={props.buttonRef}
      className={props.className}
      disabled={props.disabled}
      onClick={props.onClick}
    >
      {props.busy ?? props.children}
    </button>
  );
}

export function IdleScreen() {
  const [initial] = useState(() => readIdleParams(window.location.search));
  const [idleSecs, setIdleSecs] = useState(initial.idleSecs);
  const [reason, setReason] = useState(initial.reason);
  const [busy, setBusy] = useState<Busy>("none");
  const busyRef = useRef(false);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [selected, setSelected] = useState("");
  const [projects, setProjects] = useState<Project[]>([]);
  const workingRef = useRef<HTMLButtonElement>(null);
  const primaryRef = useRef<HTMLButtonElement>(null);
  const alive = useAlive();

  useEffect(() => {
    invoke("cmd_idle_window_ready").catch((e: unknown) => console.error("cmd_idle_window_ready failed", e));
    invoke<unknown>("cmd_get_projects").then(
      (list) => {
        if (alive.current && Array.isArray(list)) setProjects(list as Project[]);
      },
      // Without the list the prompt still answers; only the project picker stays empty.
      (e: unknown) => console.error("cmd_get_projects failed", e),
    );
  }, [alive]);

  useBackendEvent<IdlePayload>("timer-idle-update", ({ payload }) => {
    if (!payload) return;
    if (typeof payload.idle_secs === "number") setIdleSecs(Math.max(0, Math.floor(payload.idle_secs)));
    if (payload.reason) setReason(payload.reason);
  });

  const view = idlePresentation(reason, idleSecs);
  const duration = formatDurationParts(idleSecs);
  const isBusy = busy !== "none";

  // The focus starts on "I was working" when it is shown, else on the primary answer; when the button that holds it
  // goes away (the span passed the hour), the primary answer takes it over. Placed before the page is painted, so a
  // key pressed as the prompt appears already lands on it.
  useLayoutEffect(() => {
    const active = document.activeElement;
    if (active && active !== document.body && active.isConnected) return;
    (view.showWorking ? workingRef : primaryRef).current?.focus();
  }, [view.showWorking]);

  const answer = (flag: Exclude<Busy, "none">, command: Command, args: Record<string, unknown> = {}) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(flag);
    invoke(command, args).then(
      () => {}, // the backend closes the window
      (reason: unknown) => {
        console.error(command + " failed", reason);
        busyRef.current = false;
        setBusy("none");
      },
    );
  };
  const keep = () => answer("keeping", "cmd_keep_idle_time");
  const resume = () => answer("resuming", "cmd_resume_after_idle");
  const reassign = () => {
    if (selected !== "") answer("reassigning", "cmd_resume_after_idle", { projectId: selected });
  };
  const stop = () => answer("stopping", "cmd_stop_after_idle");

  // A primary-button press anywhere but on a control moves the window.
  const onMouseDown = (e: MouseEvent) => {
    if (e.button !== 0) return;
    if (e.target instanceof Element && e.target.closest("button, select")) return;
    // A drag the desktop refuses leaves the window where it is.
    currentWindow.startDragging().catch(() => {});
  };

  // The picker belongs to the prompt that offers it; when an update changes the presentation, it goes with it.
  const pickerShown = view.showOtherProject && pickerOpen;
  const primaryBusy = view.primaryAnswer === "keep" ? "Continuing…" : "Resuming…";
  const primaryIsBusy = busy === (view.primaryAnswer === "keep" ? "keeping" : "resuming");

  return (
    <div
      onMouseDown={onMouseDown}
      className="flex h-screen cursor-grab flex-col items-center overflow-y-auto px-[20px] py-[16px] select-none"
      style={{
        background:
          "radial-gradient(circle at top center, var(--color-link-glow), transparent 60%), linear-gradient(to bottom, var(--color-page-tint), var(--color-surface) 50%, var(--color-page-tint-end))",
      }}
    >
      <div className="my-auto flex w-full max-w-[280px] flex-col gap-[16px]">
        <div className="text-center">
          <h1 className="text-[16px] font-semibold text-ink">You've been idle</h1>
          <p className="mt-[4px] text-[12px] text-text-secondary">{view.subtitle}</p>
        </div>

        <div className="relative mx-auto flex h-[112px] w-[112px] items-center justify-center rounded-full bg-warning-tint">
          <div
            aria-hidden="true"
            className="pointer-events-none absolute top-1/2 left-1/2 h-[210px] w-[210px] -translate-x-1/2 -translate-y-1/2 rounded-full blur-[28px]"
            style={{ background: "radial-gradient(circle, var(--color-warning-glow), transparent 70%)" }}
          />
          <div className="relative flex h-[86px] w-[86px] items-center justify-center rounded-full bg-warning-tint shadow-[inset_0_4px_12px_var(--color-warning-inset)]">
            <div className="flex items-baseline gap-[4px]" data-testid="idle-badge">
              <span className="text-[36px] leading-none font-bold text-warning tabular-nums">{duration.value}</span>
              <span className="mb-[4px] text-[14px] font-semibold text-warning-deep">{duration.unit}</span>
            </div>
          </div>
        </div>

        <p className="text-center text-[12px] text-text-secondary">of inactivity detected</p>

        <div className="flex flex-col gap-[10px]">
          {view.showWorking && (
            <AnswerButton
              buttonRef={workingRef}
              className={SOLID_GREEN}
              disabled={isBusy}
              onClick={keep}
              busy={busy === "keeping" ? <BusyLabel text="Keeping…" ring="white" /> : null}
            >
              <Icon name="idle-working" size={11} className="mr-[6px]" />I was working
            </AnswerButton>
          )}
          <AnswerButton
            buttonRef={primaryRef}
            className={SOLID_BLUE}
            disabled={isBusy}
            onClick={view.primaryAnswer === "keep" ? keep : resume}
            busy={primaryIsBusy ? <BusyLabel text={primaryBusy} ring="white" /> : null}
          >
            <Icon name="idle-resume" size={10} className="mr-[6px]" />
            {view.primaryLabel}
          </AnswerButton>

          {view.showOtherProject && !pickerShown && (
            <AnswerButton
              className={`${OUTLINE} hover:border-accent-outline-hover hover:text-accent-text-hover`}
              disabled={isBusy}
              onClick={() => setPickerOpen(true)}
              busy={null}
            >
              <Icon name="idle-reassign" size={10} className="mr-[6px]" />
              Track on different project
            </AnswerButton>
          )}
          {pickerShown && (
            <div className="flex flex-col gap-[8px]">
              <select
                aria-label="Project"
                value={selected}
                disabled={isBusy}
                onChange={(e) => setSelected(e.target.value)}
                className="w-full cursor-default rounded-[8px] border border-control-border bg-white px-[12px] py-[8px] text-[14px] text-ink outline-none focus:border-accent-light disabled:opacity-50"
              >
                <option value="">Select a project…</option>
                {projects.map((p) => (
                  <option key={p.remote_id} value={p.remote_id}>
                    {projectLabel(p)}
                  </option>
                ))}
              </select>
              <AnswerButton
                className={SOLID_BLUE}
                disabled={isBusy || selected === ""}
                onClick={reassign}
                busy={busy === "reassigning" ? <BusyLabel text="Reassigning…" ring="white" /> : null}
              >
                Track on this project
              </AnswerButton>
              <button
                type="button"
                disabled={isBusy}
                onClick={() => {
                  setPickerOpen(false);
                  setSelected("");
                }}
                className="cursor-default text-[12px] text-text-muted hover:text-text-body disabled:opacity-50"
              >
                Cancel
              </button>
            </div>
          )}

          {!pickerShown && (
            <AnswerButton
              className={`${OUTLINE} hover:border-alert-border hover:text-alert`}
              disabled={isBusy}
              onClick={stop}
              busy={busy === "stopping" ? <BusyLabel text="Stopping…" ring="current" /> : null}
            >
              <Icon name="idle-stop" size={10} className="mr-[6px]" />
              Stop timer
            </AnswerButton>
          )}
        </div>
      </div>
    </div>
  );
}
