// What the tracker shows when the timer is refused or stopped by the organisation's policy (the backend's own
// check) or when the server refused uploaded time.
import type { DialogSeverity } from "./severities";

export type PolicyRefusalCode = "NOT_ALLOWED" | "WEEKDAY_LOCKED" | "DAILY_LIMIT_REACHED" | "WEEKLY_LIMIT_REACHED";
export type ServerRefusalCode = "SERVER_TRACKING_LIMIT_REACHED" | "SERVER_TRACKING_NOT_ALLOWED";

export interface RefusalMessage {
  title: string;
  body: string;
}

export const POLICY_REFUSAL_MESSAGES: Readonly<
  Record<PolicyRefusalCode, RefusalMessage & { severity: DialogSeverity }>
> = {
  NOT_ALLOWED: {
    title: "Time tracking is turned off for you",
    body: "Your organization has turned time tracking off for your account. Please contact your manager.",
    severity: "error",
  },
  WEEKDAY_LOCKED: {
    title: "Tracking is off today",
    body: "Your organization does not allow time tracking on this day of the week. You can track again tomorrow.",
    severity: "info",
  },
  DAILY_LIMIT_REACHED: {
    title: "Daily limit reached",
    body: "You have tracked all the hours your organization allows for today. The limit resets at midnight.",
    severity: "info",
  },
  WEEKLY_LIMIT_REACHED: {
    title: "Weekly limit reached",
    body:
      "You have tracked all the hours your organization allows for this week. The limit resets when your work " +
      "week starts again.",
    severity: "info",
  },
};

export const SERVER_REFUSAL_MESSAGES: Readonly<Record<ServerRefusalCode, RefusalMessage>> = {
  SERVER_TRACKING_LIMIT_REACHED: {
    title: "Tracking limit reached",
    body:
      "Your organization's time limit has been reached, so the tracked time was not accepted and the timer was " +
      "stopped. The time is kept on this computer and will be sent once the limit resets or your manager raises it.",
  },
  SERVER_TRACKING_NOT_ALLOWED: {
    title: "Time tracking is turned off for you",
    body:
      "Your organization has turned time tracking off for your account, so the tracked time was not accepted and " +
      "the timer was stopped. The time is kept on this computer. Please contact your manager.",
  },
};

// Own keys only: "toString" and friends are no refusal codes.
export function isPolicyRefusal(value: unknown): value is PolicyRefusalCode {
  return typeof value === "string" && Object.prototype.hasOwnProperty.call(POLICY_REFUSAL_MESSAGES, value);
}

export function isServerRefusal(value: unknown): value is ServerRefusalCode {
  return typeof value === "string" && Object.prototype.hasOwnProperty.call(SERVER_REFUSAL_MESSAGES, value);
}
