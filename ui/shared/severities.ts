// Severities of the modal dialog: badge colours, the label read out to screen readers and the icon's strokes.

export type DialogSeverity = "info" | "kept" | "error" | "danger";

export type IconShape = { circle: { cx: number; cy: number; r: number } } | { path: string };

export interface SeverityStyle {
  background: string;
  foreground: string;
  /** The same two colours as utility classes, so the stylesheet carries them. */
  badgeClass: string;
  label: string;
  icon: IconShape[];
}

export const DIALOG_SEVERITIES: Readonly<Record<DialogSeverity, SeverityStyle>> = {
  info: {
    background: "var(--color-accent-wash)",
    foreground: "var(--color-link)",
    badgeClass: "bg-accent-wash text-link",
    label: "Information",
    icon: [{ circle: { cx: 12, cy: 12, r: 9 } }, { path: "M12 8v4l2.5 2.5" }, { path: "M5 19 19 5" }],
  },
  kept: {
    background: "var(--color-warning-wash)",
    foreground: "var(--color-warning-text)",
    badgeClass: "bg-warning-wash text-warning-text",
    label: "Attention",
    icon: [{ path: "M12 3l7 3v6c0 4-3 7-7 9-4-2-7-5-7-9V6l7-3z" }, { path: "M9 12l2 2 4-4" }],
  },
  error: {
    background: "var(--color-danger-tint)",
    foreground: "var(--color-danger)",
    badgeClass: "bg-danger-tint text-danger",
    label: "Error",
    icon: [
      { circle: { cx: 10, cy: 8, r: 3.5 } },
      { path: "M3.5 20a6.5 6.5 0 0 1 11-4.7" },
      { path: "M16.5 16.5 21 21M21 16.5 16.5 21" },
    ],
  },
  danger: {
    background: "var(--color-danger-tint)",
    foreground: "var(--color-danger)",
    badgeClass: "bg-danger-tint text-danger",
    label: "Confirm",
    icon: [{ path: "M14 4h4a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2h-4" }, { path: "M10 8 6 12l4 4" }, { path: "M6 12h9" }],
  },
};
