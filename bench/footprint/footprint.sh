#!/usr/bin/env bash
# Footprint of the whole program as a member runs it: kelvaro-test-program on a private Xvfb and session bus, a
# loopback tracking server, a tray host, the member of the whole-program tests signed in, the OS helper in use.
#
#   bench/footprint/footprint.sh BUILD_DIR [CPU_SECONDS]    one run: the floor, then the program: memory with the
#                                                           main window loaded, with the preferences window open and
#                                                           15 s after it closed, after 30 s of tracking in the main
#                                                           window (and the CPU of those 30 s); CPU while tracking
#                                                           hidden and while idle hidden
#   bench/footprint/footprint.sh BUILD_DIR soak MINUTES     tracking hidden for MINUTES: one sample every 5 minutes
#                                                           (SOAK_LOG=FILE also writes them there), then the slope of
#                                                           the private memory over the last 90 minutes, per process
#                                                           and in total, and the CPU of the first and last samples
#   bench/footprint/footprint.sh BUILD_DIR start [N]        N starts (10) to the main window mapped, consent given and
#                                                           signed out: each time and the median, in ms, and as many
#                                                           starts of the floor to its window, in turn with them
#
# Memory, as if alone: every physical page the program's processes map (from /proc/PID/pagemap, as root) counted once
# and split only among the program's own processes (alone.py); plain PSS beside it moves with whatever else maps the
# same libraries. The floor is footprint_floor (floor.c): one window with one WebKit view and the shell's settings,
# measured the same way in the same run. TOOLS_BUILD names the build that has the floor and the start clock when
# BUILD_DIR is an older build without them.
# CPU: the processes' own CPU clocks (every thread's run time, threads that ended in the span included) over the
# span, as a share of one core; the X server's beside it. DETAIL=1 lists each thread's share from schedstat.
#
# COMPOSITING=off runs with WEBKIT_DISABLE_COMPOSITING_MODE=1, as the whole-program tests do; the default is what a
# desktop user gets. Like a whole-program test it has its own display, bus and server, so it needs no lock and runs
# beside the tests. A soak outlives the shell that starts it only when detached, and it should run a build directory
# that nothing rebuilds meanwhile:
#   SOAK_LOG=$PWD/soak.samples setsid nohup bench/footprint/footprint.sh build-soak soak 120 >soak.out 2>&1 </dev/null &
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: footprint.sh BUILD_DIR [CPU_SECONDS | soak MINUTES | start [N]]}" && pwd)
tools=$(cd "${TOOLS_BUILD:-$build}" && pwd)
mode=once cpu_span=${2:-60} soak_minutes=0 starts=10
case "${2:-}" in
  soak) mode=soak soak_minutes=${3:?soak needs MINUTES} cpu_span=60 ;;
  start) mode=start starts=${3:-10} ;;
esac

export KELVARO_PROGRAM="$build/kelvaro-test-program" KELVARO_X11_TOOL="$build/tests/fakes/kelvaro-x11-window"
export KELVARO_PEERS="$src/tests/peers"
source "$src/tests/e2e/e2e.sh"
# What a member's desktop has: no remote inspector, compositing as WebKit chooses unless asked otherwise.
unset WEBKIT_INSPECTOR_HTTP_SERVER
[[ "${COMPOSITING:-on}" == off ]] || unset WEBKIT_DISABLE_COMPOSITING_MODE
XVFB_PID=$(pgrep -P $$ -x Xvfb | head -n1)
[[ -n "$XVFB_PID" ]] || fail "no Xvfb"

TRAY_RECORD="$E2E_TMP/tray-items"
/usr/bin/python3 "$KELVARO_PEERS/tray/tray_host.py" serve "$TRAY_RECORD" >"$E2E_TMP/tray-host.out" 2>&1 &
E2E_PIDS+=($!)
wait_until 20 test -f "$TRAY_RECORD.ready" || fail "the tray host did not start"
tray() { /usr/bin/python3 "$KELVARO_PEERS/tray/tray_host.py" "$1" "$TRAY_RECORD" "${@:2}"; }

if [[ $mode == start ]]; then
  # Consent given, signed out: the main window shows the sign-in page. The first start creates the database and is
  # not counted. The floor program starts in turn with each start of the program, so that both meet the same load:
  # on a busy machine the times of either mean little alone, their difference more.
  seed_consent
  floor_bin="$tools/bench/footprint/footprint_floor"
  [[ -x "$floor_bin" ]] || floor_bin=""
  times=() cpus=() floor_times=() floor_cpus=() failed=0
  # start_once TITLE PROGRAM [ENV...]: one start to the window mapped; "MS CPU_MS" on standard output ("- -" when
  # none mapped). The next start begins once this one and its web processes are gone (a live instance would take it
  # over).
  start_once() {
    local title=$1 program=$2 ms cpu pid kids k
    shift 2
    read -r ms cpu pid < <(env "$@" "$tools/bench/footprint/footprint_start_clock" "$title" 20000 "$program")
    kids=$(pgrep -P "$pid" | tr '\n' ' ')
    kill "$pid" 2>/dev/null || true
    wait_until 20 ended "$pid" || kill -9 "$pid" 2>/dev/null || true
    for k in $kids; do wait_until 20 ended "$k" || kill -9 "$k" 2>/dev/null || true; done
    echo "$ms $cpu"
  }
  for ((i = 0; i <= starts; i++)); do
    # shellcheck disable=SC2086
    read -r ms cpu < <(start_once "$MAIN_TITLE" "$KELVARO_PROGRAM" ${FOOTPRINT_ENV:-})
    if [[ $ms == - ]]; then
      failed=$((failed + 1))
    elif ((i > 0)); then
      times+=("$ms") cpus+=("$cpu")
    fi
    sleep 1
    if [[ -n "$floor_bin" ]] && ((i > 0)); then
      read -r ms cpu < <(start_once "footprint floor" "$floor_bin" Malloc=1)
      [[ $ms == - ]] || floor_times+=("$ms") floor_cpus+=("$cpu")
      sleep 1
    fi
  done
  ((${#times[@]} > 0)) || fail "no start mapped the main window"
  echo "starts that mapped no window: $failed"
  median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
  echo "ms to the main window mapped: $(printf '%s\n' "${times[@]}" | sort -n | tr '\n' ' ')"
  echo "CPU ms of the program's own process by then: $(printf '%s\n' "${cpus[@]}" | sort -n | tr '\n' ' ')"
  floor_json=""
  if ((${#floor_times[@]} > 0)); then
    echo "the floor, in turn: ms to its window mapped: $(printf '%s\n' "${floor_times[@]}" | sort -n | tr '\n' ' ')"
    echo "CPU ms of the floor's own process by then: $(printf '%s\n' "${floor_cpus[@]}" | sort -n | tr '\n' ' ')"
    floor_json=$(printf ', "floor_median_ms": %s, "floor_median_cpu_ms": %s' \
      "$(printf '%s\n' "${floor_times[@]}" | median)" "$(printf '%s\n' "${floor_cpus[@]}" | median)")
  fi
  printf '{"starts": %d, "median_ms": %s, "median_cpu_ms": %s%s}\n' "${#times[@]}" \
    "$(printf '%s\n' "${times[@]}" | median)" "$(printf '%s\n' "${cpus[@]}" | median)" "$floor_json"
  exit 0
fi

# The program's processes: itself and everything below it (web, network, helper).
processes() {
  local pid=$1 child
  echo "$pid"
  for child in $(pgrep -P "$pid"); do processes "$child"; done
}
pss_kib() { awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
# Private dirty memory: heaps, stacks, JIT code, relocated library data. Unlike PSS it does not move when another
# program maps the same libraries (a test run beside the soak), so its slope is what the program itself gained.
private_kib() { awk '/^Private_Dirty:/ { print $2 }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
# The kind of process PID under ROOT. A process can end between being listed and being read (the helper ends 30 s
# after its last request): it is then "gone", never a failure that would end a two-hour soak.
name_of() {
  local comm
  comm=$(cat "/proc/$1/comm" 2>/dev/null) || { echo gone; return 0; }
  case $comm in
    *WebProces*) echo web ;;
    *Network*) echo network ;;
    kelvaro-helper) echo helper ;;
    *) if [[ $1 == "$2" ]]; then echo ui; else echo "$comm"; fi ;;
  esac
}
mib() { bc -l <<<"$1 / 1024"; }
# One JSON line for the processes under ROOT_PID: as if alone and plain PSS in MiB per kind of process (summed when
# there are several of a kind) and in total, and the private memory. ALONE_TOTAL_KIB and USS_TOTAL_KIB keep the sums,
# USS_BY_KIND the private KiB of "ui web network helper" in that order.
report_memory() {
  local label=$1 root=$2 pid
  declare -A alone_by=() pss_by=() count=() uss_by=()
  local pss_total=0 uss=0 pids
  pids=$(processes "$root")
  local alone
  # shellcheck disable=SC2086
  alone=$(/usr/bin/python3 "$here/alone.py" $pids)
  for pid in $pids; do
    local kind kib
    kind=$(name_of "$pid" "$root")
    kib=$(pss_kib "$pid")
    pss_by[$kind]=$((${pss_by[$kind]:-0} + kib))
    alone_by[$kind]=$(bc -l <<<"${alone_by[$kind]:-0} + $(json_field "$alone" "$pid") * 1024")
    count[$kind]=$((${count[$kind]:-0} + 1))
    pss_total=$((pss_total + kib))
    kib=$(private_kib "$pid")
    uss_by[$kind]=$((${uss_by[$kind]:-0} + kib))
    uss=$((uss + kib))
  done
  local parts="" k
  for k in ui web network helper; do
    parts+=$(printf '"%s": %.1f, ' "$k" "$(mib "${alone_by[$k]:-0}")")
  done
  local plain="" 
  for k in ui web network helper; do
    plain+=$(printf '"%s": %.1f, ' "$k" "$(mib "${pss_by[$k]:-0}")")
  done
  ALONE_TOTAL_KIB=$(bc -l <<<"$(json_field "$alone" total) * 1024") USS_TOTAL_KIB=$uss
  USS_BY_KIND="${uss_by[ui]:-0} ${uss_by[web]:-0} ${uss_by[network]:-0} ${uss_by[helper]:-0}"
  printf '{"state": "%s", "alone_mib": {%s"total": %.1f}, "pss_mib": {%s"total": %.1f}, "web_processes": %d, "private_mib": %.1f}\n' \
    "$label" "$parts" "$(mib "$ALONE_TOTAL_KIB")" "$plain" "$(mib "$pss_total")" "${count[web]:-0}" "$(mib "$uss")"
}
json_field() { /usr/bin/python3 -c 'import json, sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }

# "PID NS" for each process: its CPU time so far, from its own CPU clock (every thread, ended ones included).
process_clock_ns() {
  /usr/bin/python3 -c '
import sys, time
for pid in sys.argv[1:]:
    try:
        print(pid, time.clock_gettime_ns((~int(pid) << 3) | 2))
    except OSError:
        pass' "$@"
}
# The CPU used between two snapshots: what each process alive at the end used since the first (all of it if it is
# new). A process that ended between them is not counted.
ns_between() {
  awk 'NR == FNR { t[$1] = $2; next } NF == 2 { s += $2 - t[$1] } END { printf "%.0f\n", s }' <(echo "$1") <(echo "$2")
}
# DETAIL=1 also lists the threads that used CPU in the span, with their run time (schedstat) and how often they woke.
thread_ns() {
  local pid t
  for pid in $(processes "$PROGRAM_PID"); do
    for t in /proc/"$pid"/task/*; do
      printf '%s/%s %s %s %s\n' "$(name_of "$pid" "$PROGRAM_PID")" "$(tr ' ' _ <"$t/comm")" "${t##*/}" \
        "$(awk '{ print $1 }' "$t/schedstat")" "$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$t/status")"
    done 2>/dev/null
  done
}
# CPU over CPU_SECONDS of the program's processes and of the X server, as % of one core. A process that starts or
# ends inside the span (the helper, 30 s after its last request) counts for what the clocks at both ends show.
report_cpu() {
  local label=$1 p0 x0 p1 x1 t0=""
  [[ "${DETAIL:-0}" == 1 ]] && t0=$(thread_ns)
  # shellcheck disable=SC2046
  p0=$(process_clock_ns $(processes "$PROGRAM_PID")) x0=$(process_clock_ns "$XVFB_PID")
  # A span longer than the idle time-out (five minutes) is one of a member at work: with NUDGE=1 the pointer moves
  # once a minute, as in the soak, so that the program does not stop for idle time inside it.
  local end=$((SECONDS + cpu_span))
  while ((SECONDS < end)); do
    [[ ${NUDGE:-0} == 1 ]] && nudge
    sleep $((end - SECONDS < 60 ? end - SECONDS : 60))
  done
  # shellcheck disable=SC2046
  p1=$(process_clock_ns $(processes "$PROGRAM_PID")) x1=$(process_clock_ns "$XVFB_PID")
  local p x
  p=$(ns_between "$p0" "$p1") x=$(ns_between "$x0" "$x1")
  if [[ -n "$t0" ]]; then
    awk -v s="$cpu_span" 'NR == FNR { t[$2] = $3; w[$2] = $4; next }
      ($2 in t) { d = ($3 - t[$2]) / 1e6; c = ($4 - w[$2]) / s; if (d >= 1 || c >= 1)
        printf "  %-32s ms %7.1f  wakeups/s %6.1f\n", $1, d, c }' <(echo "$t0") <(thread_ns) | sort -k3 -nr
  fi
  CPU_PCT=$(printf '%.3f' "$(bc -l <<<"$p / 10000000 / $cpu_span")")
  printf '{"state": "%s", "seconds": %d, "program_cpu_pct": %.3f, "xserver_cpu_pct": %.3f, "total_cpu_pct": %.3f}\n' \
    "$label" "$cpu_span" "$CPU_PCT" \
    "$(bc -l <<<"$x / 10000000 / $cpu_span")" "$(bc -l <<<"($p + $x) / 10000000 / $cpu_span")"
}

menu_item() { tray menu | cut -f2 | grep -qxF -- "$1"; }
# The tray's timer item starts or stops, whatever its label reads at the moment.
toggle_timer() {
  if menu_item "Stop Timer"; then tray click "Stop Timer"; else tray click "Start Timer"; fi
}
# DETAIL=1: the largest mappings of each process under ROOT_PID, as if alone, to see what is resident.
detail() {
  [[ "${DETAIL:-0}" == 1 ]] || return 0
  # shellcheck disable=SC2046
  /usr/bin/python3 "$here/alone.py" --detail $(processes "$1")
}

# The floor, on the same display: loaded, then settled as long as the program is below.
if [[ $mode == once && -x "$tools/bench/footprint/footprint_floor" ]]; then
  mkfifo "$E2E_TMP/floor.out"
  Malloc=1 "$tools/bench/footprint/footprint_floor" >"$E2E_TMP/floor.out" 2>"$E2E_TMP/floor.err" &
  floor_pid=$!
  E2E_PIDS+=("$floor_pid")
  read -r -t 30 loaded <"$E2E_TMP/floor.out" || fail "the floor did not load its page"
  sleep 15
  report_memory "floor, window loaded" "$floor_pid"
  detail "$floor_pid"
  FLOOR_KIB=$ALONE_TOTAL_KIB
  kill "$floor_pid"
  wait "$floor_pid" 2>/dev/null || true
fi

source "$src/tests/e2e/e2e_member.sh"

# FOOTPRINT_ENV: more VAR=VALUE words for the program's environment, to compare WebKit's own switches.
# shellcheck disable=SC2086
start_program footprint KELVARO_OS_HELPER=1 ${FOOTPRINT_ENV:-}
wait_window "$MAIN_TITLE"
wait_until 20 test -s "$TRAY_RECORD" || fail "no tray item"
# Loaded: the page has asked for its first data (the tray follows the same state); then layout, painting and the
# first garbage collections settle.
wait_until 30 menu_item "Start Timer" || fail "the tray shows no Start Timer"
sleep 15
echo "compositing: ${COMPOSITING:-on}"
report_memory "main window loaded" "$PROGRAM_PID"
LOADED_KIB=$ALONE_TOTAL_KIB
[[ -z "${FLOOR_KIB:-}" ]] || printf '{"over_the_floor_mib": %.1f}\n' "$(mib "$(bc -l <<<"$LOADED_KIB - $FLOOR_KIB")")"
detail "$PROGRAM_PID"

# A log line's count went past N: "wait_past LINE N".
wait_past() { wait_until 20 test "$(log_count "$1")" -gt "$2" || fail "no new log line '$1'"; }
starts=0 stops=0

# An auxiliary window, open and then closed: what it keeps after 15 s.
if [[ $mode == once ]]; then
  tray click "Preferences…"
  wait_window "Preferences"
  sleep 15
  report_memory "preferences window open" "$PROGRAM_PID"
  close_window "Preferences"
  wait_window_gone "Preferences"
  sleep 15
  report_memory "preferences window closed 15 s ago" "$PROGRAM_PID"
  printf '{"closed_window_held_mib": %.1f}\n' "$(mib "$(bc -l <<<"$ALONE_TOTAL_KIB - $LOADED_KIB")")"
fi

# Tracking in the main window, still the active one, as after a press of its Start: its clock counts every second.
# After the closed window's figure, which this would otherwise add to.
if [[ $mode == once ]]; then
  toggle_timer
  wait_past "START_TRACKING by [USER]" 0
  cpu_span=30 report_cpu "tracking, main window shown"
  report_memory "tracking, main window shown" "$PROGRAM_PID"
  toggle_timer
  wait_past "STOP_TRACKING by [USER]" 0
  starts=1 stops=1
fi

# A member at work: another application's window is the active one, and the pointer moves now and then (the
# program would otherwise stop for idle time after five minutes).
xmessage -geometry 240x60+20+20 "at work" >/dev/null 2>&1 &
E2E_PIDS+=($!)
wait_window xmessage
x11 activate xmessage
# A pointer move that fails once under load is made up for by the next one; it must not end the soak.
nudge() { x11 pointer $((100 + RANDOM % 600)) $((100 + RANDOM % 400)) || true; }

toggle_timer
wait_past "START_TRACKING by [USER]" "$starts"
tray click "Hide Kelvaro"
wait_window_gone "$MAIN_TITLE"
sleep 5

if [[ $mode == soak ]]; then
  # One sample every 5 minutes: "SECONDS ALONE_KIB PRIVATE_KIB CPU_PCT UI WEB NETWORK HELPER" (the CPU of the minute
  # before the sample, then the private KiB of each kind of process), with the JSON lines of the CPU and memory on
  # standard error. The slope is the least-squares one of the private memory over the samples of the last 90
  # minutes (all of them in a shorter soak).
  log=${SOAK_LOG:-$E2E_TMP/soak.log}
  : >"$log"
  start=$SECONDS
  for ((m = 0; m <= soak_minutes; m += 5)); do
    # The pointer moves every minute in between: the program stops for idle time after five minutes.
    while ((m > 0 && SECONDS < start + m * 60 - 60)); do
      nudge
      sleep $((start + m * 60 - 60 - SECONDS < 60 ? start + m * 60 - 60 - SECONDS : 60))
    done
    nudge
    cpu_span=60 report_cpu "tracking hidden, minute $m" >&2
    report_memory "tracking hidden, minute $m" "$PROGRAM_PID" >&2
    echo "$((SECONDS - start)) $ALONE_TOTAL_KIB $USS_TOTAL_KIB $CPU_PCT $USS_BY_KIND" >>"$log"
    running "$PROGRAM_PID" || fail "the program ended during the soak"
    log_has "IDLE_DETECTED" && fail "the program stopped for idle time during the soak"
  done
  "$here/soak_slope.sh" "$log"
  exit 0
fi

NUDGE=1 report_cpu "tracking, windows hidden"
report_memory "tracking hidden" "$PROGRAM_PID"
toggle_timer
wait_past "STOP_TRACKING by [USER]" "$stops"
sleep 5
report_cpu "not tracking, windows hidden"
report_memory "not tracking hidden" "$PROGRAM_PID"
