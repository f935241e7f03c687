#!/usr/bin/env bash
# The real program under Xvfb with private session buses: a fresh start shows the consent gate and, in a build
# without an API host, warns that its server is the loopback development server; a second start on the same bus
# hands over and exits 0; a second process on the same data directory (another bus) exits 0 with the lock line.
# Arguments: the program, the build's API host (may be empty) and its development server port.
set -euo pipefail
prog=$1 api_host=$2 dev_port=$3
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

exec 3>"$tmp/displayfd"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s "$tmp/displayfd" ]] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$tmp/displayfd")"

start_bus() {
  local out
  out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --nopidfile)
  echo "$out"
}
mapfile -t bus1 < <(start_bus)
mapfile -t bus2 < <(start_bus)
pids+=("${bus1[1]}" "${bus2[1]}")

export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" WEBKIT_DISABLE_COMPOSITING_MODE=1
mkdir -p "$HOME"
log="$XDG_DATA_HOME/io.kelvaro.app/logs/Kelvaro.log"

wait_for_line() {
  for _ in $(seq 300); do
    grep -qF "$1" "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "FAIL: no line '$1' in $log"; cat "$log" 2>/dev/null || true
  return 1
}

DBUS_SESSION_BUS_ADDRESS=${bus1[0]} "$prog" >"$tmp/first.out" 2>&1 &
first=$!
pids+=($first)
wait_for_line "[privacy] no consent on this device — showing gate"
dev_line="[WARN] [startup] development build without an API host: the server is http://127.0.0.1:$dev_port/api/v1 over plain HTTP"
if [[ -z "$api_host" ]]; then
  grep -qF "$dev_line" "$log" || { echo "FAIL: no development build warning"; cat "$log"; exit 1; }
elif grep -qF "[startup] development build" "$log"; then
  echo "FAIL: a build with an API host warns of a development build"; cat "$log"; exit 1
fi
echo "development build warning as the build's API host says"

# Same session bus: hands over to the running program.
DBUS_SESSION_BUS_ADDRESS=${bus1[0]} timeout 30 "$prog" >"$tmp/second.out" 2>&1
echo "hand-over exit status 0"

# Another bus, same data directory: the data-store lock is held.
DBUS_SESSION_BUS_ADDRESS=${bus2[0]} timeout 30 "$prog" >"$tmp/third.out" 2>&1
grep -qF "[startup] another Kelvaro instance already owns this data store — exiting" "$tmp/third.out" || {
  echo "FAIL: lock line missing"; cat "$tmp/third.out"; exit 1; }
echo "second process on the data directory exit status 0"

kill -0 "$first" || { echo "FAIL: the first program ended"; cat "$tmp/first.out"; exit 1; }
echo "all passed"
