#!/usr/bin/env bash
# The sync engine in the real program: a session started and stopped from the main page reaches the test's server
# within one cycle, and a session cut off by kill -9 reaches it exactly once after the next start.
source "$(dirname "$0")/e2e.sh"
source "$(dirname "$0")/e2e_member.sh"

server_request DELETE /__control/requests >/dev/null

entries_on_server() {
  server_request GET /__control/state | node -e 'const s = JSON.parse(require("fs").readFileSync(0));
    for (const e of s.timeEntries) console.log(e.clientId);'
}
server_holds() { [[ $(entries_on_server | grep -cxF -- "$1") == 1 ]]; }
invoke() {
  page_eval /index.html "(() => { if (!window.__KELVARO__) return false; window.__e2eCall = 'pending';
      window.__KELVARO__.invoke('$1', $2).then(() => { window.__e2eCall = 'ok'; },
        (e) => { window.__e2eCall = JSON.stringify(e); }); return true; })()" --until >/dev/null ||
    fail "cannot call $1 from the main page"
  [[ $(page_eval /index.html 'window.__e2eCall !== "pending" && window.__e2eCall' --until) == '"ok"' ]] ||
    fail "$1: $(page_eval /index.html 'window.__e2eCall')"
}
open_stub_id() { sql "SELECT id FROM time_slots WHERE synced = 2 AND is_break = 0 AND project_id = '$PROJECT'"; }
# A session of at least a few seconds, so that its slot has a duration to send.
session_running_for() {
  [[ -n $(open_stub_id) ]] &&
    (($(sql "SELECT strftime('%s', 'now') - strftime('%s', started_at) FROM time_slots WHERE synced = 2
             AND is_break = 0") >= $1))
}

start_program first
wait_window "$MAIN_TITLE"
record_events /index.html sync-completed connectivity-changed close-requested-with-unsynced
invoke start_worker_timer "{ projectId: '$PROJECT' }"
wait_until 20 session_running_for 3 || fail "no session of the member"
slot=$(open_stub_id)
invoke stop_worker_timer "{}"
client_id=$(sql "SELECT client_id FROM time_slots WHERE id = $slot")
[[ -n "$client_id" ]] || fail "the stopped slot has no client id"
# The stop wakes the loop: the slot arrives well within one 30 s cycle.
wait_until 35 server_holds "$client_id" || fail "the server does not hold the stopped slot: $(entries_on_server)"
accepted() { [[ $(sql "SELECT synced || ' ' || length(remote_id) FROM time_slots WHERE id = $slot") == "1 36" ]]; }
wait_until 10 accepted || fail "the slot is not marked accepted: $(sql "SELECT * FROM time_slots WHERE id = $slot")"
wait_event /index.html sync-completed
pass "a session started and stopped from the main page reaches the server within one cycle"

# Closing the main window now finds nothing unsent: it hides to the tray.
close_window "$MAIN_TITLE"
wait_event /index.html close-requested-with-unsynced
[[ $(recorded_events /index.html) == *'{"event":"close-requested-with-unsynced","payload":{"timer_running":false,"unsynced_count":0}}'* ]] ||
  fail "the close request counted unsent work: $(recorded_events /index.html)"
wait_window_gone "$MAIN_TITLE"
pass "after the upload the main window's close request counts nothing unsent"

invoke start_worker_timer "{ projectId: '$PROJECT' }"
# The timer saves a running slot's progress every 60 s; that is what a killed session leaves to recover.
progress_saved() { [[ -n $(open_stub_id) && $(sql "SELECT duration_secs > 0 FROM time_slots WHERE synced = 2") == 1 ]]; }
wait_until 90 progress_saved || fail "the second session saved no progress"
killed=$(open_stub_id)
killed_client=$(sql "SELECT client_id FROM time_slots WHERE id = $killed")
kill_program "$PROGRAM_PID"

start_program second
wait_log "[recovery] recovered"
wait_until 40 server_holds "$killed_client" || fail "the recovered slot did not reach the server: $(entries_on_server)"
recovered_accepted() { [[ $(sql "SELECT synced FROM time_slots WHERE id = $killed") == 1 ]]; }
wait_until 10 recovered_accepted || fail "the recovered slot is not marked accepted"
[[ $(entries_on_server | sort | uniq -d) == "" ]] || fail "a client id is held twice: $(entries_on_server)"
[[ $(entries_on_server | wc -l) == 2 ]] || fail "the server holds other entries: $(entries_on_server)"
kill_program "$PROGRAM_PID"
pass "a session cut off by kill -9 reaches the server exactly once after the next start"

finish
