// Browser-test page: the real ModalDialog and DialogButtons with the real stylesheet, in a window-sized container.
// ?severity=info|kept|error|danger picks the dialog; ?dismissible=1 gives it an onDismiss.
import { StrictMode, useState } from "react";
import { createRoot } from "react-dom/client";
import "../theme/index.css";
import { DialogButton } from "../shared/DialogButton";
import { ModalDialog } from "../shared/ModalDialog";
import type { DialogSeverity } from "../shared/severities";

const query = new URLSearchParams(window.location.search);
const severity = (query.get("severity") ?? "info") as DialogSeverity;
const dismissible = query.get("dismissible") === "1";

function Harness() {
  const [open, setOpen] = useState(true);
  return (
    <div style={{ position: "relative", width: 410, height: 580, background: "#f8fafc" }}>
      <p style={{ padding: 16 }}>Tracker content behind the dialog</p>
      <input aria-label="behind" style={{ margin: 16, border: "1px solid #cbd5e1" }} />
      {open && (
        <ModalDialog
          severity={severity}
          title={`A ${severity} dialog`}
          onDismiss={dismissible ? () => setOpen(false) : undefined}
          actions={
            <div style={{ display: "flex", flexDirection: "column", gap: 8 }}>
              <DialogButton onClick={() => setOpen(false)}>Primary</DialogButton>
              <DialogButton tone="destructive">Destructive</DialogButton>
              <DialogButton tone="quiet">Quiet</DialogButton>
            </div>
          }
        >
          The body text explains what happened and what the user can do next.
        </ModalDialog>
      )}
    </div>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Harness />
  </StrictMode>,
);
