// The notes window: one work note for the project the window was opened for, stored by the backend.
import { useRef, useState } from "react";
import { invoke } from "../../shared/bridge";
import { FormActions } from "../forms/FormActions";
import { closeOwnWindow, useFormKeys, useInFlightGuard } from "../forms/formWindow";
import { DialogButton } from "../../shared/DialogButton";
import { focusOnMount } from "../../shared/focusOnMount";
import { ModalDialog } from "../../shared/ModalDialog";

export const NOTE_MAX_LENGTH = 500;

export function NotesScreen() {
  const [projectId] = useState(() => new URLSearchParams(window.location.search).get("project_id") ?? "");
  const [text, setText] = useState("");
  const [submitting, setSubmitting] = useState(false);
  const guard = useInFlightGuard();
  const textRef = useRef(text);
  textRef.current = text;
  // Escape with a draft asks first: a key pressed by mistake must not lose what was typed.
  const [asking, setAsking] = useState(false);

  const submit = () => {
    const content = textRef.current.trim();
    if (content === "" || projectId === "" || !guard.start()) return;
    setSubmitting(true);
    invoke("cmd_add_note", { projectId, content }).then(closeOwnWindow, (reason: unknown) => {
      console.error("[notes] add failed", reason);
      guard.release();
      setSubmitting(false);
    });
  };
  useFormKeys(submit, () => {
    if (textRef.current.trim() === "") closeOwnWindow();
    else setAsking(true);
  });

  const canSubmit = text.trim() !== "" && !submitting;
  return (
    <div className="flex h-screen flex-col bg-white px-[20px] pt-[12px] pb-[16px]">
      <h1 className="mb-[10px] text-center text-[14px] font-semibold text-ink">Add Work Notes</h1>
      <textarea
        ref={focusOnMount}
        aria-label="Note"
        value={text}
        maxLength={NOTE_MAX_LENGTH}
        placeholder="What are you working on?"
        onChange={(e) => setText(e.target.value)}
        className="min-h-0 flex-1 resize-none rounded-[12px] border border-border p-[12px] text-[13px] leading-[1.625] text-ink outline-none placeholder:text-text-muted focus:border-accent"
      />
      <div className="mt-[8px] flex items-center justify-between">
        <span className="text-[11px] text-text-muted">
          {text.length}/{NOTE_MAX_LENGTH}
        </span>
        <div className="flex gap-[8px]">
          <FormActions label={submitting ? "Adding…" : "Add Note"} onSend={submit} disabled={!canSubmit} padding={16} />
        </div>
      </div>
      {asking && (
        <ModalDialog
          severity="danger"
          title="Discard this note?"
          onDismiss={() => setAsking(false)}
          actions={
            <div className="flex flex-col gap-[10px]">
              <DialogButton autoFocus onClick={() => setAsking(false)}>
                Keep writing
              </DialogButton>
              <DialogButton tone="destructive" onClick={closeOwnWindow}>
                Discard
              </DialogButton>
            </div>
          }
        >
          What you typed has not been added and is lost when the window closes.
        </ModalDialog>
      )}
    </div>
  );
}
