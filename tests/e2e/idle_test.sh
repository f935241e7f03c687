#!/usr/bin/env bash
# The idle prompt in the real program: with a short idle threshold in the cached settings of the member's
# organisation, a running session pauses when no input comes, the idle page opens when the pointer moves again, and
# each answer given in that page does what the timer's rules say: "I was working" keeps the session's open slot,
# "Resume timer" closes the slot at the idle start, records the idle span and opens a new slot, "Stop timer" closes
# the slot, records the span and leaves no session.
source "$(dirname "$0")/e2e.sh"
source "$(dirname "$0")/e2e_member.sh"

sql "INSERT INTO tracking_settings_cache (user_id, org_id, settings_json, fetched_at)
     VALUES (1, '$ORG', '{\"idle_timeout_seconds\":3,\"idle_detection_enabled\":true,\"keep_idle_mode\":\"PROMPT\",
             \"screenshots_enabled\":false,\"app_tracking_enabled\":false}', '2026-01-01T00:00:00Z')"

start_program idle
wait_window "$MAIN_TITLE"
start_member_session

# An open slot is 2; a closed one waits for upload (0) or is already on the server (1), as the sync engine runs
# beside the test.
open_slot() { sql "SELECT id FROM time_slots WHERE synced = 2 AND is_break = 0"; }
idle_rows() { sql "SELECT COUNT(*) FROM idle_periods"; }
has_open_slot() { [[ -n $(open_slot) ]]; }
wait_until 20 has_open_slot || fail "no open slot of the session"

# Waits for the next idle pause (the Nth), moves the pointer, and waits until the idle page shows its prompt.
pointer_x=100
idle_prompt() {
  local n=$1
  paused() { (($(log_count ", pausing") >= n)); }
  wait_until 30 paused || fail "the session did not pause for idle (round $n)"
  pointer_x=$((pointer_x + 40))
  x11 pointer "$pointer_x" 200
  page_eval /idle 'document.body.textContent.includes("of inactivity detected")' --until >/dev/null ||
    fail "the idle page did not show (round $n)"
  wait_log "[timer] idle window confirmed ready"
}
answered() { (($(log_count "IDLE_ANSWER decision=$1") >= 1)); }

idle_prompt 1
# The prompt as the member sees it, kept in $KELVARO_E2E_OUTPUT/idle.
shots="${KELVARO_E2E_OUTPUT:-$E2E_TMP/output}/idle"
mkdir -p "$shots"
# The prompt is titled like the main window; it is the 360 x 470 window at the screen's centre.
import -window root -crop 360x470+460+165 +repage "$shots/idle-prompt.png" 2>>"$E2E_TMP/import.err" ||
  fail "no screenshot of the idle prompt"
readable /idle "the idle prompt"
slot=$(open_slot)
[[ $(page_eval /idle '[...document.querySelectorAll("button")].map((b) => b.textContent).join("|")') == \
  '"I was working|Resume timer|Track on different project|Stop timer"' ]] ||
  fail "the prompt's answers: $(page_eval /idle '[...document.querySelectorAll("button")].map((b) => b.textContent)')"
click_button /idle "I was working"
wait_until 20 answered KEEP || fail "no keep answer"
[[ $(open_slot) == "$slot" && $(idle_rows) == 0 ]] ||
  fail "keep: open slot '$(open_slot)' (was $slot), $(idle_rows) idle rows"
pass "\"I was working\" keeps the open slot and records no idle span"

idle_prompt 2
click_button /idle "Resume timer"
# The member goes back to work at once: the mouse moves from the answer on, so the resumed slot has activity before
# its first idle second (on a loaded machine the steps below can take longer than the 3 s threshold). It moves as a
# hand does: while a session records, a warped pointer is seen only at the listener's next quiet poll, up to 5 s on.
(while :; do "$KELVARO_X11_TOOL" move $((RANDOM % 400 + 100)) 300 >/dev/null 2>&1; sleep 0.1; done) &
mover=$!
E2E_PIDS+=("$mover")
wait_until 20 answered DISCARD || fail "no resume answer"
resumed() { [[ $(idle_rows) == 1 && -n $(open_slot) && $(open_slot) != "$slot" ]]; }
wait_until 20 resumed || fail "resume: open slot '$(open_slot)' (was $slot), $(idle_rows) idle rows"
[[ $(sql "SELECT synced IN (0, 1) FROM time_slots WHERE id = $slot") == 1 ]] || fail "resume: the slot before idle is not closed"
[[ $(sql "SELECT time_slot_id FROM idle_periods") == "$slot" ]] || fail "resume: the idle span is not on the closed slot"
pass "\"Resume timer\" closes the slot at the idle start, records the span and opens a new slot"

# Work on the resumed slot for a while first: a slot that ends as soon as it began is dropped, not closed.
slot=$(open_slot)
working_on_slot() {
  [[ $(sql "SELECT strftime('%s', 'now') - strftime('%s', started_at) >= 2 FROM time_slots WHERE id = $slot") == 1 ]]
}
wait_until 20 working_on_slot || fail "the resumed slot did not run"
kill "$mover"
wait "$mover" 2>/dev/null || true
idle_prompt 3
click_button /idle "Stop timer"
wait_until 20 answered STOP || fail "no stop answer"
stopped() { [[ $(idle_rows) == 2 && -z $(open_slot) ]]; }
wait_until 20 stopped || fail "stop: open slot '$(open_slot)', $(idle_rows) idle rows"
[[ $(sql "SELECT synced IN (0, 1) FROM time_slots WHERE id = $slot") == 1 ]] || fail "stop: the resumed slot is not closed"
wait_log "STOP_TRACKING by [IDLE]"
pass "\"Stop timer\" closes the slot, records the span and ends the session"

finish
