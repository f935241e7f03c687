#!/usr/bin/env bash
# The real program in a Wayland session with no X display: sway on its headless backend, the program's windows
# native Wayland windows, no DISPLAY at all. The member types into the program's own window through the
# compositor's virtual keyboard (wtype) for longer than the idle threshold: the desktop's idle time sees it, so the
# session never pauses and its seconds count as active; the missing display is logged once and shown on the page
# without any "quit and reopen". Once the member stops, the session pauses at the threshold, and the next keys bring
# the idle prompt.
# KELVARO_E2E_WORK_SECONDS sets how long the member types (12 s by default).
source "$(dirname "$0")/e2e.sh"
source "$(dirname "$0")/e2e_member.sh"
work_seconds=${KELVARO_E2E_WORK_SECONDS:-12}
idle_threshold=${KELVARO_E2E_IDLE_SECONDS:-3}

sql "INSERT INTO tracking_settings_cache (user_id, org_id, settings_json, fetched_at)
     VALUES (1, '$ORG', '{\"idle_timeout_seconds\":$idle_threshold,\"idle_detection_enabled\":true,
             \"keep_idle_mode\":\"PROMPT\",\"screenshots_enabled\":false,\"app_tracking_enabled\":false}',
             '2026-01-01T00:00:00Z')"
# The server's settings, which the program fetches once it runs, would set the threshold back to its floor of a
# minute: the fetch fails, and the cached settings stay in force.
server_request POST /__control/faults "{\"method\":\"GET\",\"path\":\"/api/v1/organizations/$ORG/members/settings/me\",
  \"action\":\"status\",\"status\":503}" >/dev/null || fail "cannot hold back the server's settings"

# The compositor: sway refuses root, so under root it runs as "nobody" in a runtime directory of its own.
sway_run="$E2E_TMP/sway-run"
mkdir -p "$sway_run"
chmod 700 "$sway_run"
printf 'xwayland disable\noutput HEADLESS-1 mode 1280x800\n' >"$sway_run/config"
sway_cmd=(sway -c "$sway_run/config")
if (($(id -u) == 0)); then
  chmod 711 "$E2E_TMP"
  chown -R 65534:65534 "$sway_run"
  sway_cmd=(setpriv --reuid=65534 --regid=65534 --clear-groups "${sway_cmd[@]}")
fi
env -i PATH=/usr/bin:/bin HOME="$sway_run" XDG_RUNTIME_DIR="$sway_run" WLR_BACKENDS=headless WLR_RENDERER=pixman \
  WLR_LIBINPUT_NO_DEVICES=1 "${sway_cmd[@]}" >"$E2E_TMP/sway.out" 2>&1 &
E2E_PIDS+=($!)
sway_socket() { compgen -G "$sway_run/wayland-[0-9]" | grep -v '\.lock$' | head -n1; }
wait_until 20 sway_socket || fail "sway did not start: $(tail -n 5 "$E2E_TMP/sway.out")"
export WAYLAND_DISPLAY
WAYLAND_DISPLAY=$(sway_socket)
unset DISPLAY

start_program wayland GDK_BACKEND=wayland XDG_SESSION_TYPE=wayland
page_eval /index.html 'document.title' --until >/dev/null || fail "the main page did not load"
wait_log "[tracker] no X display ("
wait_log "[tracker] activity from the desktop's idle time: org_kde_kwin_idle"
start_member_session
open_slot() { sql "SELECT id FROM time_slots WHERE synced = 2 AND is_break = 0"; }
has_open_slot() { [[ -n $(open_slot) ]]; }
wait_until 20 has_open_slot || fail "no open slot of the session"

# The member types into the program's own window, the focused one, for several thresholds.
started=$SECONDS
while ((SECONDS - started < work_seconds)); do
  wtype "work" || fail "wtype cannot type into the compositor"
  sleep 0.3
done
(($(log_count ", pausing") == 0)) || fail "the session paused for idle while the member typed: $(grep -F ', pausing' "$LOG")"
pass "no idle pause in ${work_seconds}s of typing that only the compositor saw"

(($(log_count "[tracker] no X display (") == 1)) || fail "the missing X display is logged $(log_count "[tracker] no X display (") times"
! log_has "quit and reopen" || fail "the log asks for a restart"
page_eval /index.html 'document.body.textContent.includes("No X display: activity comes from the desktop")' --until \
  >/dev/null || fail "the page does not say what it cannot see: $(page_eval /index.html 'document.body.textContent')"
page_eval /index.html '!document.body.textContent.includes("quit and reopen")' >/dev/null || fail "the page asks for a restart"
pass "no X display is logged once and shown as such"

# The member stops: the session pauses at the threshold, its counted seconds all active.
paused() { (($(log_count ", pausing") >= 1)); }
wait_until $((idle_threshold + 20)) paused || fail "the session did not pause once the member stopped"
line=$(grep -F ", pausing" "$LOG" | head -n1)
active_seconds=$(sed -n 's/.*active_seconds=\([0-9]*\).*/\1/p' <<<"$line")
((active_seconds >= work_seconds - 2)) || fail "only $active_seconds active seconds after ${work_seconds}s of typing: $line"
pass "the typed seconds count as active ($active_seconds) and the pause comes once the member stops"

# Back at the keyboard: the idle prompt opens.
wtype "back" || fail "wtype cannot type into the compositor"
wait_log "[timer] user returned — opening idle window"
page_eval /idle 'document.body.textContent.includes("of inactivity detected")' --until >/dev/null ||
  fail "the idle page did not show"
pass "the member's return through the compositor brings the idle prompt"

finish
