#!/usr/bin/env bash
# Connections (with TLS, handshakes) that the whole program opens to its server in a stretch of tracking with the
# window hidden, extrapolated to an hour. The program runs signed in on the whole-program tests' loopback server,
# which here keeps idle connections as long as common servers do (75 s, nginx's default; the tests' server closes
# them after 5 s), and counts the connections it accepts.
#
#   bench/http/handshakes.sh BUILD_DIR [MINUTES]   (default 5)
#
# Needs what the whole-program tests need (Xvfb, a session bus, node); pin it to cores of its own with taskset.
set -euo pipefail
build=$(cd "${1:?usage: handshakes.sh BUILD_DIR [MINUTES]}" && pwd)
minutes=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
e2e=$here/../../tests/e2e
export KELVARO_PROGRAM=$build/kelvaro-test-program KELVARO_X11_TOOL=$build/tests/fakes/kelvaro-x11-window
export KELVARO_PEERS=$here/../../tests/peers
export E2E_SERVER_ARGS="--keep-alive-ms ${KELVARO_KEEP_ALIVE_MS:-75000}"
# shellcheck source=../../tests/e2e/e2e.sh
source "$e2e/e2e.sh"
# shellcheck source=../../tests/e2e/e2e_member.sh
# The window is hidden from the tray, as a member hides it.
tray_record="$E2E_TMP/tray-items"
/usr/bin/python3 "$KELVARO_PEERS/tray/tray_host.py" serve "$tray_record" >"$E2E_TMP/tray-host.out" 2>&1 &
E2E_PIDS+=($!)
wait_until 20 test -f "$tray_record.ready" || fail "the tray host did not start"
source "$e2e/e2e_member.sh"

start_program handshakes
wait_window "$MAIN_TITLE"
wait_log "[realtime] connected to namespace /realtime"
start_member_session
wait_log "START_TRACKING by [USER]"
tray() { /usr/bin/python3 "$KELVARO_PEERS/tray/tray_host.py" "$1" "$tray_record" "${@:2}"; }
menu_item() { tray menu | cut -f2 | grep -qxF -- "$1"; }
wait_until 30 menu_item "Hide Kelvaro" || fail "the tray offers no Hide Kelvaro: $(tray menu)"
tray click "Hide Kelvaro"
wait_window_gone "$MAIN_TITLE"

accepted() { server_request GET /__control/connections | node -e 'process.stdout.write(String(JSON.parse(
  require("fs").readFileSync(0, "utf8")).accepted))'; }
heartbeats() { server_request GET /__control/state | node -e 'process.stdout.write(String(JSON.parse(
  require("fs").readFileSync(0, "utf8")).heartbeats.length))'; }
# Each control call is a connection of its own: the first count includes itself; three more come before the last.
before=$(accepted)
beats_before=$(heartbeats)
# The pointer moves every minute, or the program would stop for idle time after five.
for ((m = 0; m < minutes; m++)); do
  x11 pointer $((100 + RANDOM % 600)) $((100 + RANDOM % 400)) || true
  sleep 60
done
log_has "IDLE_DETECTED" && fail "the program stopped for idle time"
beats_after=$(heartbeats)
after=$(accepted)
program=$((after - before - 3))
echo "window hidden, tracking, ${minutes} min: ${program} connections from the program" \
  "($((beats_after - beats_before)) heartbeats); $((program * 60 / minutes)) an hour at that rate"
