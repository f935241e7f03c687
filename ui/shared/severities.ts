// Severities of the modal dialog: badge colours, the label read out to screen readers and the icon.
import type { IconName } from "./Icon";

export type DialogSeverity = "info" | "kept" | "error" | "danger";

export interface SeverityStyle {
  background: string;
  foreground: string;
  /** The same two colours as utility classes, so the stylesheet carries them. */
  badgeClass: string;
  label: string;
  /** The badge's icon (its shapes are in scripts/icon-shapes.mjs). */
  icon: IconName;
}

export const DIALOG_SEVERITIES: Readonly<Record<DialogSeverity, SeverityStyle>> = {
  info: {
    background: "var(--color-accent-wash)",
    foreground: "var(--color-link)",
    badgeClass: "bg-accent-wash text-link",
    label: "Information",
    icon: "severity-info",
  },
  kept: {
    background: "var(--color-warning-wash)",
    foreground: "var(--color-warning-text)",
    badgeClass: "bg-warning-wash text-warning-text",
    label: "Attention",
    icon: "severity-kept",
  },
  error: {
    background: "var(--color-danger-tint)",
    foreground: "var(--color-danger)",
    badgeClass: "bg-danger-tint text-danger",
    label: "Error",
    icon: "severity-error",
  },
  danger: {
    background: "var(--color-danger-tint)",
    foreground: "var(--color-danger)",
    badgeClass: "bg-danger-tint text-danger",
    label: "Confirm",
    icon: "severity-danger",
  },
};
