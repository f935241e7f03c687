// The backend as a signed-in tracker view sees it at rest: two projects of two organisations, stopped, online.
import type { Project } from "../screens/tracker/picker";
import type { User } from "../screens/tracker/types";
import { scriptedBridge, type Answer } from "./scriptedBridge";

export const ADA: User = { remote_id: "u-1", name: "ada", avatar: "", email: "ada@example.org" };
export const ALPHA: Project = { remote_id: "p-a", name: "Alpha", org_name: "Acme", org_id: "org-1" };
export const BETA: Project = { remote_id: "p-b", name: "Beta", org_name: "Acme", org_id: "org-1" };
export const GAMMA: Project = { remote_id: "p-c", name: "Gamma", org_name: "", org_id: "org-2" };

export const STOPPED = { is_running: false, project_id: null, on_break: false };

export function trackerBridge(overrides: Record<string, Answer> = {}) {
  return scriptedBridge({
    cmd_get_current_user: ADA,
    cmd_draws_own_titlebar: false,
    cmd_get_client_prefs: {
      compact_mode: false,
      notify_on_screenshot: true,
      notify_sound: true,
      notify_on_timer_toggle: true,
    },
    cmd_get_projects: [ALPHA, BETA, GAMMA],
    cmd_get_today_secs: 100,
    cmd_get_timer_state: STOPPED,
    cmd_get_preference: null,
    cmd_get_online_status: null,
    cmd_get_require_notes: false,
    cmd_autostart_is_enabled: false,
    cmd_list_session_notes: [],
    cmd_get_pending_update: null,
    ...overrides,
  });
}

export function tick(
  over: Partial<{
    total_secs: number;
    is_running: boolean;
    project_id: string | null;
    on_break: boolean;
    break_secs: number;
  }> = {},
) {
  return { total_secs: 100, is_running: true, project_id: null, on_break: false, break_secs: 0, ...over };
}
