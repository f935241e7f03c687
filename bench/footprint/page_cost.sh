#!/usr/bin/env bash
# What a page set costs in the bare view: footprint_floor serving PAGES_DIR at app:// with the shell's page script
# behind a stand-in for the bridge (standin.js), on a display of its own, 15 s after the page loaded. Prints the
# as-if-alone MiB of each of the floor's processes and their total (alone.py, as root), so that variants of a page
# set (a stylesheet without some of its rules, say) are weighed against each other in half a minute each, without
# the program. Only differences between runs of this script mean something: the floor's own figure in footprint.sh
# is measured with a one-line page and no script.
#
#   bench/footprint/page_cost.sh BUILD_DIR PAGES_DIR [URL]    URL: app://localhost/ (the main window) by default
#   SHOT=FILE.png also takes a screenshot of the display before the figure, to see that the variant still renders.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
floor="$(cd "${1:?usage: page_cost.sh BUILD_DIR PAGES_DIR [URL]}" && pwd)/bench/footprint/footprint_floor"
pages=$(cd "${2:?usage: page_cost.sh BUILD_DIR PAGES_DIR [URL]}" && pwd)
url=${3:-app://localhost/}
[[ -x "$floor" ]] || { echo "no $floor: build with benches" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  ((${#pids[@]} == 0)) || kill "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

{
  cat "$here/standin.js"
  sed -e 's/__KELVARO_LABEL__/"main"/' -e 's/__KELVARO_NONCE__/"stand-in"/' "$src/src/platform/gtk/page_script.js"
} >"$tmp/script.js"

# The environment the shell gives WebKit's processes (kWebKitEnvironment in src/platform/gtk/toolkit.cpp): the pages
# run as they run in the program, interpreted, on the system allocator with its thresholds fixed.
web_env=(Malloc=1 MALLOC_ARENA_MAX=2 MALLOC_MMAP_THRESHOLD_=262144 MALLOC_TRIM_THRESHOLD_=131072
  JSC_numberOfGCMarkers=1 JSC_useJIT=false)

exec 9>"$tmp/displayfd"
Xvfb -displayfd 9 -screen 0 1280x800x24 -nolisten tcp -noreset >"$tmp/xvfb.log" 2>&1 &
pids+=($!)
exec 9>&-
for _ in $(seq 100); do [[ -s "$tmp/displayfd" ]] && break; sleep 0.1; done
[[ -s "$tmp/displayfd" ]] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$tmp/displayfd")" HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

env "${web_env[@]}" FLOOR_PAGES="$pages" FLOOR_SCRIPT="$tmp/script.js" "$floor" "$url" >"$tmp/floor.out" 2>"$tmp/floor.err" &
floor_pid=$!
pids+=("$floor_pid")
for _ in $(seq 300); do grep -q '^loaded' "$tmp/floor.out" && break; sleep 0.1; done
grep -q '^loaded' "$tmp/floor.out" || { echo "the page did not load" >&2; exit 1; }
sleep 15
[[ -z "${SHOT:-}" ]] || import -display "$DISPLAY" -window root "$SHOT"
tree() {
  echo "$1"
  local child
  for child in $(pgrep -P "$1"); do tree "$child"; done
}
# shellcheck disable=SC2046
/usr/bin/python3 "$here/alone.py" $(tree "$floor_pid")
