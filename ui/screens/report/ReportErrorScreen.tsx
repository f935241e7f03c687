// The error report window: the user's description goes with the configuration and recent logs to the crash-report
// service. A report the backend could not hand on (for example, no report address configured) is shown as not sent.
import { useRef, useState } from "react";
import { invoke, rejectionText } from "../../shared/bridge";
import { FormActions } from "../forms/FormActions";
import { closeOwnWindow, useFormKeys, useInFlightGuard } from "../forms/formWindow";
import { focusOnMount } from "../../shared/focusOnMount";

export const REPORT_MAX_LENGTH = 4000;
export const REPORT_SEND_FAILED = "Failed to send. Please try again.";

export function ReportErrorScreen() {
  const [text, setText] = useState("");
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const guard = useInFlightGuard();
  const textRef = useRef(text);
  textRef.current = text;

  const send = () => {
    const description = textRef.current.trim();
    if (description === "" || !guard.start()) return;
    setSending(true);
    setError(null);
    invoke("cmd_submit_error_report", { description }).then(closeOwnWindow, (reason: unknown) => {
      guard.release();
      setSending(false);
      setError(rejectionText(reason, REPORT_SEND_FAILED));
    });
  };
  useFormKeys(send);

  const canSend = text.trim() !== "" && !sending;
  return (
    <div className="flex h-screen flex-col bg-white px-[24px] pt-[12px] pb-[16px] text-ink">
      <h1 className="mb-[12px] text-center text-[14px] font-semibold">Report an Error</h1>
      <div className="mb-[12px] text-[13px] leading-[1.375] text-text-body">
        <p>Describe the error.</p>
        <p>Please provide as many details as you can regarding the issue you are experiencing:</p>
        <ul className="mt-[2px] list-none">
          <li>- When did it happen last?</li>
          <li>- Is it happening often or was it a one-time experience?</li>
          <li>- Have you noticed any pattern that leads to the problem?</li>
        </ul>
      </div>
      <textarea
        ref={focusOnMount}
        aria-label="Description"
        value={text}
        maxLength={REPORT_MAX_LENGTH}
        onChange={(e) => setText(e.target.value)}
        className="min-h-[120px] flex-1 resize-none rounded-[12px] border border-border p-[12px] text-[13px] leading-[1.625] outline-none focus:border-accent"
      />
      <p className="mt-[8px] text-[12px] text-text-muted">* Mandatory field.</p>
      <p className="mt-[4px] text-[12px] text-text-muted">
        Application configuration and log files will be sent with the report.
      </p>
      {error !== null && (
        <p role="alert" className="mt-[4px] text-[12px] text-error-text">
          {error}
        </p>
      )}
      <div className="mt-[12px] flex items-center justify-between">
        <FormActions label={sending ? "Sending…" : "Send"} onSend={send} disabled={!canSend} padding={20} />
      </div>
    </div>
  );
}
