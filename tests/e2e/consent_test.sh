#!/usr/bin/env bash
# The consent gate of a fresh installation, through the real page: only the consent window is shown; ticking the box
# and agreeing stores version 1 in settings.json, shows the main window and closes the consent window, and the
# program keeps running; the next start shows the main window at once. Then the main window's close: with nothing
# pending it hides to the tray; with a finished slot waiting for upload it stays and the page is told the count.
source "$(dirname "$0")/e2e.sh"

start_program first
wait_log "[privacy] no consent on this device — showing gate"
wait_window "$PRIVACY_TITLE"
window_shown "$MAIN_TITLE" && fail "the main window is shown before consent"
[[ $(page_eval /privacy 'document.querySelector("button:disabled")?.textContent' --until) == '"Agree & Continue"' ]] ||
  fail "Agree is not disabled before the box is ticked"
pass "fresh start shows only the consent window"

page_eval /privacy '(() => { const box = document.querySelector("input[type=checkbox]"); box.click();
  return box.checked; })()' >/dev/null
click_button /privacy "Agree & Continue"
wait_log "[privacy] consent accepted (policy v1)"
wait_window "$MAIN_TITLE"
wait_window_gone "$PRIVACY_TITLE"
[[ $(json_get "$SETTINGS" 'j.version') == 1 && $(json_get "$SETTINGS" 'j.client.privacy_accepted_version') == 1 ]] ||
  fail "settings.json after consent: $(cat "$SETTINGS")"
running "$PROGRAM_PID" || fail "the program ended after consent"
pass "agreeing stores version 1 and shows the main window"

kill_program "$PROGRAM_PID"
start_program second
wait_window "$MAIN_TITLE"
window_shown "$PRIVACY_TITLE" && fail "the consent window is shown again"
[[ $(log_count "showing gate") == 1 ]] || fail "the gate was shown again with consent on record"
pass "with consent on record the main window is shown at once"

# Nothing pending, no session: the main window hides to the tray and the program keeps running.
record_events /index.html close-requested-with-unsynced hid-to-tray
close_window "$MAIN_TITLE"
wait_window_gone "$MAIN_TITLE"
wait_event /index.html hid-to-tray
events=$(recorded_events /index.html)
[[ "$events" == '[{"event":"close-requested-with-unsynced","payload":{"timer_running":false,"unsynced_count":0}},{"event":"hid-to-tray","payload":null}]' ]] ||
  fail "events at a close with nothing pending: $events"
running "$PROGRAM_PID" || fail "closing the main window ended the program"
pass "closing the main window with nothing unsent hides it to the tray"

# A second start brings the hidden main window back and ends with status 0, also from where no display is open.
main_pid=$PROGRAM_PID
start_program handover -u DISPLAY
wait_exit "$PROGRAM_PID" 30
((EXIT_STATUS == 0)) || fail "the second start exited with $EXIT_STATUS"
wait_window "$MAIN_TITLE"
pass "a second start shows the hidden main window and exits 0"

# A finished slot waiting for upload: the close is left to the page, which is told the count.
sql "INSERT INTO time_slots (project_id, started_at, ended_at, duration_secs, synced, client_id, profile_id)
     VALUES ('p-1', '2026-01-05T09:00:00Z', '2026-01-05T09:10:00Z', 600, 0, 'c-1', 0)"
page_eval /index.html 'window.__e2eEvents.length = 0' >/dev/null
close_window "$MAIN_TITLE"
wait_event /index.html close-requested-with-unsynced
events=$(recorded_events /index.html)
[[ "$events" == '[{"event":"close-requested-with-unsynced","payload":{"timer_running":false,"unsynced_count":1}}]' ]] ||
  fail "events at a close with a slot pending: $events"
window_shown "$MAIN_TITLE" || fail "the main window was hidden with a slot pending"
running "$main_pid" || fail "the program ended"
pass "closing the main window with a slot pending keeps it and reports the count"

finish
