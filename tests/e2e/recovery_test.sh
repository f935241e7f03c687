#!/usr/bin/env bash
# Start-up recovery in the real program: a session started from the main page and cut off by kill -9 is closed by
# the next start, together with a progress-saved chunk and a break that earlier crashes left open.
source "$(dirname "$0")/e2e.sh"
source "$(dirname "$0")/e2e_member.sh"

start_program session
wait_window "$MAIN_TITLE"
start_member_session
open_stub() { [[ $(sql "SELECT COUNT(*) FROM time_slots WHERE synced = 2 AND is_break = 0 AND profile_id = 1
                        AND project_id = '$PROJECT'") == 1 ]]; }
wait_until 20 open_stub || fail "no open WORK stub of the session"
wait_log "START_TRACKING by [USER]"
kill_program "$PROGRAM_PID"
killed_stub=$(sql "SELECT id FROM time_slots WHERE synced = 2 AND is_break = 0")
pass "a session started from the main page holds an open stub when the process is killed"

# What two older crashes left as well: a chunk whose last progress save was at 6 minutes, and a break.
sql "INSERT INTO time_slots (project_id, started_at, ended_at, duration_secs, synced, client_id, started_at_local_date,
                             profile_id, time_type, tracked_secs)
     VALUES ('$PROJECT', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-7 minutes'),
             strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 minutes'), 360, 2, 'c-saved', date('now'), 1, 'WORK', 300);
     INSERT INTO time_slots (project_id, started_at, duration_secs, synced, client_id, started_at_local_date,
                             is_break, profile_id, time_type)
     VALUES ('$PROJECT', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 hours'), 0, 2, 'c-break', date('now'), 1, 1,
             'BREAK');"

start_program recovered
wait_log "[recovery] recovered 2 stale stub slots at startup"
wait_log "[recovery] finalized 1 stale break stub(s) at startup"
[[ $(sql "SELECT COUNT(*) FROM time_slots WHERE synced = 2") == 0 ]] || fail "open rows after recovery"
# The sync engine's first cycle comes a second after the start and may already have sent what recovery closed, so a
# closed row is final (0) or uploaded (1).
[[ $(sql "SELECT synced || ' ' || started_at FROM time_slots WHERE id = $killed_stub") =~ ^[01]\ 20[0-9-]+T ]] ||
  fail "the killed session's stub: $(sql "SELECT * FROM time_slots WHERE id = $killed_stub")"
[[ $(sql "SELECT duration_secs || ' ' || (strftime('%s', ended_at) - strftime('%s', started_at))
          FROM time_slots WHERE client_id = 'c-saved'") == "360 360" ]] || fail "the progress-saved chunk changed"
break_secs=$(sql "SELECT duration_secs FROM time_slots WHERE client_id = 'c-break' AND synced IN (0, 1)
                  AND duration_secs = strftime('%s', ended_at) - strftime('%s', started_at)")
((break_secs >= 3600 && break_secs < 3700)) || fail "the break was closed with '$break_secs' seconds"
pass "recovery released the killed session's stub and the saved chunk as stored, and closed the break at start-up"

finish
