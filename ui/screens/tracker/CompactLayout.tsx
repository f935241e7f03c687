// The small always-on-top form of the main window: project or break label, the clock and the session buttons.
import { formatClock, formatHoursMinutes, formatMinutesSeconds } from "../../shared/format";
import { Spinner } from "../../shared/Spinner";
import { ClockText, type SessionView } from "./ClockAndControls";
import { CupIcon, ExpandIcon, PlayIcon, StopSquare } from "./icons";
import { RoundControl } from "./RoundControl";
import { IdleLock } from "./StatusLine";

const clockText = "font-mono text-[33px] leading-none tracking-[-0.03em] tabular-nums";
const round40 = "text-white transition-colors";

export function CompactLayout(
  props: SessionView & {
    activity: number | null;
    idleOpen: boolean;
    idleElapsed: number;
    onExpand: () => void;
    onStart: () => void;
    onStop: () => void;
    onTakeBreak: () => void;
  },
) {
  const { running, onBreak, starting, displayed, breakLeft, selected, activity } = props;
  return (
    <div
      data-compact=""
      className={`relative flex h-full w-full flex-col justify-between px-[14px] py-[10px] text-ink transition-colors select-none ${
        onBreak ? "bg-success-tint ring-1 ring-success-pale ring-inset" : "bg-white"
      }`}
    >
      <div className="flex items-center justify-between gap-[8px]">
        {onBreak ? (
          <span className="flex min-w-0 items-center gap-[6px] truncate text-[12px] font-semibold tracking-wide text-success uppercase">
            <CupIcon size={13} className="shrink-0" />
            On break
          </span>
        ) : (
          <span className="min-w-0 truncate text-[12px] font-medium text-text-secondary">
            {selected ? selected.name : "No project"}
          </span>
        )}
        <div className="flex shrink-0 items-center gap-[8px]">
          {onBreak && (
            <span className="text-[12px] font-medium whitespace-nowrap text-text-muted">
              Today {formatHoursMinutes(displayed)}
            </span>
          )}
          {running && !onBreak && activity !== null && (
            <span title="Activity" className="text-[12px] font-semibold text-accent">
              {activity}%
            </span>
          )}
          <button
            type="button"
            aria-label="Exit compact mode"
            title="Expand"
            onClick={props.onExpand}
            className="flex h-[24px] w-[24px] cursor-pointer items-center justify-center rounded-[6px] text-text-muted transition-colors hover:bg-surface-hover hover:text-ink"
          >
            <ExpandIcon size={13} />
          </button>
        </div>
      </div>
      <div className="flex items-center justify-between gap-[12px]">
        {onBreak ? (
          <div className="flex flex-col">
            <span className={clockText}>
              <ClockText
                text={formatMinutesSeconds(breakLeft)}
                digits="text-success-text"
                colons="text-success-bright"
              />
            </span>
            <span className="mt-[4px] text-[10px] text-text-muted">remaining</span>
          </div>
        ) : (
          <span role="timer" className={clockText}>
            <ClockText text={formatClock(displayed)} digits="text-clock-digits" colons="text-clock-colons" />
          </span>
        )}
        <div className="flex shrink-0 items-center gap-[8px]">
          {onBreak ? (
            <RoundControl label="Stop" size={40} onClick={props.onStop} look={`${round40} bg-ink hover:bg-ink-hover`}>
              <StopSquare size={15} />
            </RoundControl>
          ) : running ? (
            <>
              <RoundControl
                label="Take a break"
                size={36}
                onClick={props.onTakeBreak}
                look="border border-control-border bg-white text-text-muted transition-colors hover:border-accent-light hover:bg-accent-light hover:text-white"
              >
                <CupIcon size={17} />
              </RoundControl>
              <RoundControl
                label="Stop"
                size={40}
                onClick={props.onStop}
                look={`${round40} bg-danger-bright hover:bg-danger`}
              >
                <StopSquare size={15} />
              </RoundControl>
            </>
          ) : (
            <RoundControl
              label="Start"
              size={40}
              disabled={!selected || starting}
              onClick={props.onStart}
              look={`${round40} bg-accent hover:bg-accent-hover disabled:cursor-not-allowed disabled:opacity-40`}
            >
              {starting ? <Spinner size={14} colour="white" /> : <PlayIcon size={15} />}
            </RoundControl>
          )}
        </div>
      </div>
      {props.idleOpen && <IdleLock elapsedMs={props.idleElapsed} compact />}
    </div>
  );
}
