// The records the tracker's view, its state and its regions share: who is signed in, what the timer reports, and
// what the member lost when access to a project was taken away.

export interface User {
  remote_id: string;
  name: string;
  avatar?: string | null;
  [key: string]: unknown;
}

/** The payload of every "timer-tick". */
export interface TimerPayload {
  total_secs: number;
  is_running: boolean;
  project_id: string | null;
  on_break: boolean;
  break_secs: number;
}

/** The answer of cmd_get_timer_state. */
export interface TimerState {
  is_running: boolean;
  project_id: string | null;
  on_break: boolean;
}

export type AccessRemoved = "none" | "project" | "all";
