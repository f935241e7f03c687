// A stand-in for the shell's side of the page bridge, for page_cost.sh: put before the shell's own page script, it
// answers every call at once from the table below, the backend as a signed-in main window sees it at rest (two
// projects, stopped, online). Any other call answers null; no event is ever sent.
(function () {
  "use strict";
  const ANSWERS = {
    cmd_get_current_user: { remote_id: "u-1", name: "ada", avatar: "", email: "ada@example.org" },
    cmd_draws_own_titlebar: false,
    cmd_get_client_prefs: {
      compact_mode: false,
      notify_on_screenshot: true,
      notify_sound: true,
      notify_on_timer_toggle: true,
    },
    cmd_get_projects: [
      { remote_id: "p-a", name: "Website redesign", org_name: "E2E Org", org_id: "org-1" },
      { remote_id: "p-b", name: "Customer support", org_name: "E2E Org", org_id: "org-1" },
    ],
    cmd_get_today_secs: 100,
    cmd_get_timer_state: { is_running: false, project_id: null, on_break: false },
    cmd_get_online_status: true,
    cmd_get_require_notes: false,
    cmd_autostart_is_enabled: false,
    cmd_list_session_notes: [],
    cmd_get_unsynced_count: 0,
    "notification:is_permission_granted": true,
  };
  const kelvaro = {
    postMessage: function (body) {
      const name = JSON.parse(body).name;
      const value = Object.prototype.hasOwnProperty.call(ANSWERS, name) ? ANSWERS[name] : null;
      return Promise.resolve(JSON.stringify({ ok: true, value: value }));
    },
  };
  window.webkit = { messageHandlers: { kelvaro: kelvaro } };
})();
