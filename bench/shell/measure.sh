#!/usr/bin/env bash
# Measures shell_memory on a private Xvfb and session bus, with and without WEBKIT_DISABLE_COMPOSITING_MODE=1.
# Usage: bench/shell/measure.sh BUILD_DIR [PAGE_DIR]
set -euo pipefail
build=${1:-build}
prog="$build/bench/shell/shell_memory"
fifo=$(mktemp -u); mkfifo "$fifo"
Xvfb -displayfd 4 -screen 0 1280x1024x24 -nolisten tcp 4>"$fifo" 2>/dev/null &
xvfb=$!
read -r display < "$fifo"; rm -f "$fifo"
bus_out=$(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1)
bus_addr=$(sed -n 1p <<<"$bus_out"); bus_pid=$(sed -n 2p <<<"$bus_out")
trap 'kill "$bus_pid" 2>/dev/null; kill "$xvfb" 2>/dev/null' EXIT
export DISPLAY=":$display" DBUS_SESSION_BUS_ADDRESS="$bus_addr" GDK_BACKEND=x11 NO_AT_BRIDGE=1
"$prog" ${2:+"$2"}
WEBKIT_DISABLE_COMPOSITING_MODE=1 "$prog" ${2:+"$2"}
