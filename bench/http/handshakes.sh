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
source "$e2e/e2e_member.sh"

start_program handshakes
wait_window "$MAIN_TITLE"
wait_log "[realtime] connected to namespace /realtime"
start_member_session
wait_log "START_TRACKING by [USER]"
close_window "$MAIN_TITLE"
wait_window_gone "$MAIN_TITLE"

accepted() { server_request GET /__control/connections | node -e 'process.stdout.write(String(JSON.parse(
  require("fs").readFileSync(0, "utf8")).accepted))'; }
heartbeats() { server_request GET /__control/state | node -e 'process.stdout.write(String(JSON.parse(
  require("fs").readFileSync(0, "utf8")).heartbeats.length))'; }
# Each control call is a connection of its own: the first count includes itself; three more come before the last.
before=$(accepted)
beats_before=$(heartbeats)
sleep $((minutes * 60))
beats_after=$(heartbeats)
after=$(accepted)
program=$((after - before - 3))
echo "window hidden, tracking, ${minutes} min: ${program} connections from the program" \
  "($((beats_after - beats_before)) heartbeats); $((program * 60 / minutes)) an hour at that rate"
