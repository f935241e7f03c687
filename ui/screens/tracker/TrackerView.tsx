// What the main window shows while a member is signed in: the full and compact layouts, built from the modules
// beside this file over the state of `useTracker`.
import { useRef } from "react";
import { Spinner } from "../../shared/Spinner";
import { AccountMenu, SignOutDialog } from "./AccountMenu";
import { ClockRegion, ControlsRegion } from "./ClockAndControls";
import { CompactLayout } from "./CompactLayout";
import { CompactIcon } from "./icons";
import { projectLabel } from "./picker";
import { AccessRemovedDialog, ProjectRegion } from "./ProjectRegion";
import { IdleLock, RefusalDialogs, StatusLine } from "./StatusLine";
import type { User } from "./types";
import { useTracker } from "./useTracker";

export interface TrackerViewProps {
  user: User;
  onLogout: () => void;
}

export function TrackerView({ user, onLogout }: TrackerViewProps) {
  const tracker = useTracker(onLogout);
  const { projects, selected, displayed, running, onBreak, breakLeft, breakSeen, starting, loaded, loadFailed } =
    tracker.state;
  const { notesRequired, hasNote, online, networkUp, syncFailures, periodLocked, lastSync } = tracker.state;
  const { policyRefusal, serverRefusal } = tracker.state;
  const { idleOpen, idleElapsed, accessRemoved, compact, activity, menuOpen, launchAtLogin, confirmSignOut } =
    tracker.state;
  const { signOutSummary } = tracker.state;

  // After a pick the next press is Start, so Space starts the session instead of opening the list again.
  const startButton = useRef<HTMLButtonElement>(null);
  const accountButton = useRef<HTMLButtonElement>(null);
  const focusStart = () => setTimeout(() => startButton.current?.focus(), 0);

  if (!loaded)
    return (
      <div className="flex h-full w-full items-center justify-center bg-ink">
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
        onExpand={tracker.toggleCompact}
        onStart={tracker.start}
        onStop={tracker.stop}
        onTakeBreak={tracker.takeBreak}
      />
    );

  return (
    <div className="tracker-page relative flex h-full w-full flex-col overflow-hidden bg-[linear-gradient(to_bottom,var(--color-surface),var(--color-page-tint))] text-ink select-none">
      <header className="tracker-header flex shrink-0 items-center justify-between p-[16px]">
        <div className="tracker-brand flex items-center gap-[4px]">
          <img src="/playstore.png" alt="" className="h-[28px] w-[28px]" />
          <span className="tracker-logo-text text-[18px] font-semibold text-brand">Kelvaro</span>
        </div>
        <AccountMenu
          user={user}
          open={menuOpen}
          launchAtLogin={launchAtLogin}
          onToggle={tracker.toggleMenu}
          onClose={tracker.closeMenu}
          onLaunchAtLogin={tracker.toggleLaunchAtLogin}
          onSignOut={tracker.askSignOut}
          triggerRef={accountButton}
        />
      </header>
      <main className="tracker-content flex min-h-0 flex-1 items-center justify-center p-[24px]">
        <div className="tracker-panel flex w-full max-w-[377px] flex-col gap-[18px]">
          <ProjectRegion
            projects={projects}
            selected={selected}
            locked={running || onBreak}
            loadFailed={loadFailed}
            onChoose={tracker.choose}
            onPicked={focusStart}
            onRetry={tracker.reload}
          />
          {/* Where the project region gives way to the clock (a low window), the project still shows. */}
          <p
            data-tracked-project=""
            className="tracker-project-name hidden truncate text-center text-[12px] font-medium text-text-secondary"
          >
            {selected ? projectLabel(selected) : "No project"}
          </p>
          <ClockRegion {...session} />
          <ControlsRegion
            {...session}
            noteDot={notesRequired && !hasNote}
            startRef={startButton}
            onStart={tracker.start}
            onStop={tracker.stop}
            onTakeBreak={tracker.takeBreak}
            onNote={tracker.openNote}
          />
        </div>
      </main>
      <footer className="tracker-footer flex shrink-0 items-center justify-between border-t border-divider bg-white/70 px-[20px] py-[8px] backdrop-blur-sm">
        <StatusLine
          online={online}
          networkUp={networkUp}
          syncFailures={syncFailures}
          periodLocked={periodLocked}
          lastSync={lastSync}
        />
        <button
          type="button"
          aria-label="Compact mode"
          title="Compact mode"
          onClick={tracker.toggleCompact}
          className="flex h-[24px] w-[24px] cursor-pointer items-center justify-center rounded-[6px] text-text-muted transition-colors hover:bg-control-hover hover:text-ink"
        >
          <CompactIcon size={14} />
        </button>
      </footer>
      {idleOpen && <IdleLock elapsedMs={idleElapsed} compact={false} />}
      <RefusalDialogs
        policy={policyRefusal}
        server={serverRefusal}
        onClearPolicy={tracker.clearPolicyRefusal}
        onClearServer={tracker.clearServerRefusal}
      />
      {accessRemoved !== "none" && <AccessRemovedDialog kind={accessRemoved} onClose={tracker.closeAccessRemoved} />}
      {confirmSignOut && (
        <SignOutDialog
          running={running || onBreak}
          summary={signOutSummary}
          returnFocusTo={accountButton}
          onSignOut={tracker.signOut}
          onCancel={tracker.cancelSignOut}
        />
      )}
    </div>
  );
}
