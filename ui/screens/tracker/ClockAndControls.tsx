// The clock region (today's time, or the break ring) and the session controls of the full layout.
import type { Ref } from "react";
import { formatClock, formatHoursMinutes, formatMinutesSeconds } from "../../shared/format";
import { Spinner } from "../../shared/Spinner";
import { CupIcon, PencilIcon, PlayIcon, StopSquare } from "./icons";
import type { Project } from "./picker";
import { RoundControl } from "./RoundControl";

export interface SessionView {
  running: boolean;
  onBreak: boolean;
  starting: boolean;
  displayed: number;
  breakLeft: number;
  breakSeen: number;
  selected: Project | null;
}

/** A time with its digit pairs and colons in their own colours. */
export function ClockText({ text, digits, colons }: { text: string; digits: string; colons: string }) {
  const parts = text.split(":");
  return (
    <>
      {parts.map((pair, i) => (
        <span key={i}>
          {i > 0 && <span className={colons}>:</span>}
          <span className={`font-medium ${digits}`}>{pair}</span>
        </span>
      ))}
    </>
  );
}

const RING_RADIUS = 88;
const RING_LENGTH = 2 * Math.PI * RING_RADIUS;

/** The share of the ring still drawn: time left over the longest break length seen, full before any is seen. */
export function breakRingFraction(left: number, seen: number): number {
  if (seen <= 0) return 1;
  return Math.min(1, Math.max(0, left / seen));
}

export function ClockRegion({ onBreak, displayed, breakLeft, breakSeen }: SessionView) {
  if (onBreak) {
    const fraction = breakRingFraction(breakLeft, breakSeen);
    return (
      <div className="tracker-clock-wrap relative flex h-[208px] items-center justify-center">
        <div className="tracker-break-ring relative flex h-[200px] w-[200px] items-center justify-center">
          <div className="pointer-events-none absolute -inset-[12%] rounded-full bg-[radial-gradient(circle,var(--color-success-halo)_0%,var(--color-success-halo-edge)_40%,transparent_72%)] blur-[28px]" />
          <svg viewBox="0 0 200 200" className="pointer-events-none absolute inset-0 h-full w-full -rotate-90">
            <circle cx="100" cy="100" r={RING_RADIUS} fill="none" strokeWidth={9} className="stroke-success-track" />
            <circle
              data-break-arc=""
              cx="100"
              cy="100"
              r={RING_RADIUS}
              fill="none"
              strokeWidth={9}
              strokeLinecap="round"
              strokeDasharray={RING_LENGTH}
              strokeDashoffset={RING_LENGTH * (1 - fraction)}
              className="stroke-success transition-[stroke-dashoffset] duration-[950ms] ease-linear"
            />
          </svg>
          <div className="relative flex flex-col items-center">
            <span className="flex items-center gap-[4px] text-[9px] font-semibold tracking-[0.16em] text-success-text uppercase">
              <CupIcon size={11} />
              On break
            </span>
            <span className="tracker-break-time mt-[6px] text-[40px] leading-none tracking-[-0.02em] tabular-nums">
              <ClockText text={formatMinutesSeconds(breakLeft)} digits="text-clock-digits" colons="text-success" />
            </span>
            <span className="mt-[6px] text-[10px] text-text-muted">remaining</span>
          </div>
        </div>
        <p className="absolute top-full right-0 left-0 text-center text-[12px] leading-none font-medium text-text-muted">
          Today {formatHoursMinutes(displayed)}
        </p>
      </div>
    );
  }
  return (
    <div className="tracker-clock-wrap relative flex h-[208px] items-center justify-center">
      <div className="tracker-clock-glow pointer-events-none absolute h-[357px] w-[357px] rounded-full bg-[radial-gradient(circle,var(--color-clock-halo)_0%,var(--color-clock-halo-edge)_34%,transparent_72%)] blur-[34px]" />
      <div className="tracker-clock-outer pointer-events-none absolute h-[180px] w-[180px] rounded-full bg-accent-wash" />
      <div className="tracker-clock-inner pointer-events-none absolute h-[140px] w-[140px] rounded-full bg-accent-wash shadow-[inset_0_4px_12px_var(--color-link-inset)]" />
      <span
        role="timer"
        className="tracker-clock relative w-[300px] text-center font-mono text-[56px] tracking-[-0.03em]"
      >
        <ClockText text={formatClock(displayed)} digits="text-clock-digits" colons="text-clock-colons" />
      </span>
    </div>
  );
}

const roundWhite =
  "relative border border-control-border bg-white text-text-muted shadow-[0_8px_21px_var(--color-button-shadow)] transition";

export function ControlsRegion(
  props: SessionView & {
    noteDot: boolean;
    startRef?: Ref<HTMLButtonElement>;
    onStart: () => void;
    onStop: () => void;
    onTakeBreak: () => void;
    onNote: () => void;
  },
) {
  const { running, onBreak, starting, selected, noteDot } = props;
  return (
    <div className="tracker-controls flex h-[68px] items-center justify-center">
      {onBreak ? (
        <div className="flex w-full max-w-[322px] justify-center">
          <button
            type="button"
            aria-label="Stop timer"
            title="Stop timer"
            onClick={props.onStop}
            className="flex h-[55px] min-w-[168px] cursor-pointer items-center justify-center gap-[8px] rounded-full bg-ink px-[32px] text-[14px] font-semibold text-white shadow-[0_10px_24px_var(--color-shadow)] transition-colors hover:bg-ink-hover"
          >
            <StopSquare size={13} />
            Stop
          </button>
        </div>
      ) : running ? (
        <div className="flex items-center gap-[14px]">
          <RoundControl
            label="Take a break"
            size={46}
            round="side"
            onClick={props.onTakeBreak}
            look={`${roundWhite} hover:border-accent-wash hover:bg-accent-light hover:text-white`}
          >
            <CupIcon size={25} />
          </RoundControl>
          <RoundControl
            label="Stop timer"
            size={54}
            round="main"
            onClick={props.onStop}
            look="bg-danger-bright text-white transition-colors hover:bg-danger"
          >
            <StopSquare size={22} />
          </RoundControl>
          <RoundControl
            label="Add work note"
            size={46}
            round="side"
            onClick={props.onNote}
            look={`${roundWhite} hover:border-accent-wash hover:bg-accent hover:text-white`}
          >
            <PencilIcon size={22} />
            {noteDot && (
              <span
                data-note-dot=""
                title="A note is required"
                className="absolute top-[4px] right-[4px] h-[10px] w-[10px] rounded-full bg-warning ring-2 ring-white"
              />
            )}
          </RoundControl>
        </div>
      ) : (
        <RoundControl
          label="Start timer"
          size={54}
          stretched={starting}
          round={starting ? undefined : "main"}
          buttonRef={props.startRef}
          disabled={!selected || starting}
          onClick={props.onStart}
          look="gap-[8px] bg-accent text-white transition-colors hover:bg-accent-hover disabled:cursor-not-allowed disabled:opacity-40"
        >
          {starting ? (
            <>
              <Spinner size={14} colour="ink" />
              <span className="text-[14px] font-semibold text-white">Starting…</span>
            </>
          ) : (
            <PlayIcon size={21} />
          )}
        </RoundControl>
      )}
    </div>
  );
}
