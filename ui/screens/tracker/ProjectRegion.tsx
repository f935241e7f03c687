// The project region of the full layout and the dialog shown when the tracked project was taken away.
import { useRef } from "react";
import { DialogButton } from "../../shared/DialogButton";
import { ModalDialog } from "../../shared/ModalDialog";
import { ChevronDown, FolderIcon } from "./icons";
import { projectLabel, type Project } from "./picker";
import type { AccessRemoved } from "./types";

const STEP_KEYS = new Set(["ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Home", "End", "PageUp", "PageDown"]);

function RetryButton({ onRetry }: { onRetry: () => void }) {
  return (
    <button
      type="button"
      onClick={onRetry}
      className="cursor-pointer text-[12px] font-semibold text-link hover:text-link-hover"
    >
      Retry
    </button>
  );
}

export function ProjectRegion(props: {
  projects: Project[];
  selected: Project | null;
  locked: boolean;
  loadFailed: boolean;
  onChoose: (id: string) => void;
  onRetry: () => void;
  /** A pick from the list (not a step through it with the arrow keys): the next thing to press is Start. */
  onPicked?: () => void;
}) {
  const { projects, selected, locked, loadFailed, onChoose, onRetry, onPicked } = props;
  // An arrow key on the closed list changes the choice at once; focus stays so the member can step on.
  const stepping = useRef(false);
  const listed = selected !== null && projects.some((p) => p.remote_id === selected.remote_id);
  return (
    <div className="tracker-project flex flex-col items-center gap-[13px]">
      <span className="text-center text-[10px] tracking-[0.18em] text-text-secondary uppercase">Current project</span>
      {loadFailed ? (
        <div className="mt-[4px] flex items-center gap-[12px] rounded-[16px] border border-error-border bg-white/80 px-[16px] py-[8px]">
          <p className="text-[12px] text-error-text">Couldn't load projects — check your connection</p>
          <RetryButton onRetry={onRetry} />
        </div>
      ) : projects.length === 0 ? (
        <div className="mt-[4px] w-full rounded-[16px] border border-border bg-white/80 p-[16px] text-center">
          <p className="text-[12px] text-text-body">No projects assigned.</p>
          <p className="mt-[4px] text-[12px] text-text-muted">Contact your manager to get access.</p>
          <div className="mt-[12px]">
            <RetryButton onRetry={onRetry} />
          </div>
        </div>
      ) : (
        <div className="relative mt-[4px] w-full">
          <FolderIcon size={18} className="pointer-events-none absolute top-1/2 left-[12px] -translate-y-1/2" />
          <select
            aria-label="Current project"
            value={listed ? selected!.remote_id : ""}
            disabled={locked}
            onKeyDown={(e) => {
              stepping.current = STEP_KEYS.has(e.key);
            }}
            onChange={(e) => {
              onChoose(e.target.value);
              if (!stepping.current) onPicked?.();
              stepping.current = false;
            }}
            className="h-[35px] w-full cursor-pointer appearance-none truncate rounded-full border border-border-strong bg-white/95 px-[40px] text-[14px] text-ink outline-none focus:border-link disabled:cursor-not-allowed disabled:bg-surface-subtle"
          >
            {!listed && <option value="" disabled hidden />}
            {projects.map((p) => (
              <option key={p.remote_id} value={p.remote_id}>
                {projectLabel(p)}
              </option>
            ))}
          </select>
          <ChevronDown
            size={12}
            className="pointer-events-none absolute top-1/2 right-[12px] -translate-y-1/2 text-black"
          />
        </div>
      )}
    </div>
  );
}

export function AccessRemovedDialog({ kind, onClose }: { kind: Exclude<AccessRemoved, "none">; onClose: () => void }) {
  return (
    <ModalDialog
      severity="error"
      title="Project access removed"
      onDismiss={onClose}
      actions={<DialogButton onClick={onClose}>Got it</DialogButton>}
    >
      {kind === "all"
        ? "You no longer have access to any projects, so the timer was stopped. Please contact your manager to get access."
        : "You no longer have access to the project you were tracking, so the timer was stopped. Pick another project to continue."}
    </ModalDialog>
  );
}
