#!/usr/bin/env bash
# The tray of the real program, through a tray host on the test's bus: the menu after start-up (and no memory-pressure
# monitor in the UI process by then), Start from the tray (the member's last project), and Quit during the session,
# which stores the slot and exits 0 within 3 s.
source "$(dirname "$0")/e2e.sh"

# The tray host on this test's bus; the program's indicator registers with it.
TRAY_RECORD="$E2E_TMP/tray-items"
/usr/bin/python3 "$KELVARO_PEERS/tray/tray_host.py" serve "$TRAY_RECORD" >"$E2E_TMP/tray-host.out" 2>&1 &
E2E_PIDS+=($!)
wait_until 20 test -f "$TRAY_RECORD.ready" || fail "the tray host did not start"
tray() { /usr/bin/python3 "$KELVARO_PEERS/tray/tray_host.py" "$1" "$TRAY_RECORD" "${@:2}"; }

source "$(dirname "$0")/e2e_member.sh"

start_program tray
wait_window "$MAIN_TITLE"
wait_until 20 test -s "$TRAY_RECORD" || fail "no tray item registered with the tray host"
expected_menu=$'Start Timer\t1\nAdd a note\t0\nHide Kelvaro\t1\n-\t-\nReport an Error\t1\n-\t-\nAbout Kelvaro\t1\n-\t-\nPreferences…\t1\nCheck for Updates…\t1\n-\t-\nQuit Kelvaro\t1'
menu_now() { tray menu | cut -f2-; }
[[ "$(menu_now)" == "$expected_menu" ]] || fail "tray menu after start-up:"$'\n'"$(menu_now)"
pass "the tray menu after start-up"

# Memory pressure is the web processes' own watch (their limit): the UI process runs no monitor of its own.
# (A thread that ends between the listing and the read, such as a connection's short-lived dial thread, leaves cat
# with a file it cannot open: what it did read is the answer.)
ui_threads=$(cat /proc/"$PROGRAM_PID"/task/*/comm 2>/dev/null || true)
if grep -qx PressureMonitor <<<"$ui_threads"; then fail "the UI process runs WebKit's memory-pressure monitor"; fi
pass "no memory-pressure monitor in the UI process"

# The show item follows the main window: closing it (nothing pending) hides it, the item shows and hides it.
show_item_reads() { [[ "$(tray menu | sed -n 3p | cut -f2)" == "$1" ]]; }
close_window "$MAIN_TITLE"
wait_window_gone "$MAIN_TITLE"
wait_until 10 show_item_reads "Show Kelvaro" || fail "after hiding to the tray the show item reads: $(tray menu | sed -n 3p)"
tray click "Show Kelvaro"
wait_window "$MAIN_TITLE"
wait_until 10 show_item_reads "Hide Kelvaro" || fail "after Show the item reads: $(tray menu | sed -n 3p)"
tray click "Hide Kelvaro"
wait_window_gone "$MAIN_TITLE"
wait_until 10 show_item_reads "Show Kelvaro" || fail "after Hide the item reads: $(tray menu | sed -n 3p)"
pass "the show item hides and shows the main window and follows a close to the tray"

tray click "Start Timer"
session_stub() { [[ $(sql "SELECT COUNT(*) FROM time_slots WHERE synced = 2 AND is_break = 0 AND profile_id = 1
                           AND project_id = '$PROJECT'") == 1 ]]; }
wait_until 20 session_stub || fail "Start Timer from the tray opened no session of the last project"
wait_log "START_TRACKING by [USER]"
slot=$(sql "SELECT id FROM time_slots WHERE synced = 2 AND is_break = 0")
pass "Start Timer from the tray starts the last project"

# A session shorter than a second stores nothing (its zero-second stub is dropped): let it run two seconds.
sleep 2
quit_at=$SECONDS
tray click "Quit Kelvaro"
wait_exit "$PROGRAM_PID" 3
((EXIT_STATUS == 0)) || fail "Quit exited with $EXIT_STATUS"
log_has "STOP_TRACKING by [USER]" || fail "Quit did not stop the session"
# The stop may hand the slot to the sync engine before the program ends: stored (0) or already uploaded (1).
row=$(sql "SELECT synced IN (0, 1), ended_at IS NOT NULL, duration_secs >= 0 FROM time_slots WHERE id = $slot")
[[ "$row" == "1|1|1" ]] || fail "the session's slot after Quit: $(sql "SELECT * FROM time_slots WHERE id = $slot")"
pass "Quit during a session stores the slot and exits 0 in $((SECONDS - quit_at))s"

finish
