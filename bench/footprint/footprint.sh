#!/usr/bin/env bash
# Footprint of the whole program as a member runs it: kelvaro-test-program on a private Xvfb and session bus, a
# loopback tracking server, a tray host, the member of the whole-program tests signed in, the OS helper in use.
#
#   bench/footprint/footprint.sh BUILD_DIR [CPU_SECONDS]      one run: PSS with the main window loaded, then CPU
#                                                             while tracking hidden and while idle hidden
#   bench/footprint/footprint.sh BUILD_DIR soak MINUTES       tracking hidden for MINUTES: PSS once a minute and the
#                                                             slopes of the total and of the private memory
#
# COMPOSITING=off runs with WEBKIT_DISABLE_COMPOSITING_MODE=1, as the whole-program tests do; the default is what a
# desktop user gets. Run it under the e2e lock: flock /tmp/kelvaro-e2e.lock bench/footprint/footprint.sh build
#
# PSS is from /proc/PID/smaps_rollup (shared pages split between the processes that map them, so the sum over the
# program's processes is what it costs the machine). CPU is process CPU time (utime + stime of every thread, from
# /proc/PID/stat) over the span, as a share of one core: other work on the machine does not change it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: footprint.sh BUILD_DIR [CPU_SECONDS | soak MINUTES]}" && pwd)
mode=once cpu_span=${2:-60} soak_minutes=0
if [[ "${2:-}" == soak ]]; then
  mode=soak soak_minutes=${3:?soak needs MINUTES} cpu_span=60
fi

export KELVARO_PROGRAM="$build/kelvaro-test-program" KELVARO_X11_TOOL="$build/tests/fakes/kelvaro-x11-window"
export KELVARO_PEERS="$src/tests/peers"
source "$src/tests/lib/e2e.sh"
# What a member's desktop has: no remote inspector, compositing as WebKit chooses unless asked otherwise.
unset WEBKIT_INSPECTOR_HTTP_SERVER
[[ "${COMPOSITING:-on}" == off ]] || unset WEBKIT_DISABLE_COMPOSITING_MODE

TRAY_RECORD="$E2E_TMP/tray-items"
/usr/bin/python3 "$KELVARO_PEERS/tray/tray_host.py" serve "$TRAY_RECORD" >"$E2E_TMP/tray-host.out" 2>&1 &
E2E_PIDS+=($!)
wait_until 20 test -f "$TRAY_RECORD.ready" || fail "the tray host did not start"
tray() { /usr/bin/python3 "$KELVARO_PEERS/tray/tray_host.py" "$1" "$TRAY_RECORD" "${@:2}"; }
source "$src/tests/lib/e2e_member.sh"

XVFB_PID=$(pgrep -P $$ -x Xvfb | head -n1)
[[ -n "$XVFB_PID" ]] || fail "no Xvfb"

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
name_of() {
  case $(cat "/proc/$1/comm" 2>/dev/null) in
    *WebProces*) echo web ;;
    *Network*) echo network ;;
    kelvaro-helper) echo helper ;;
    *) [[ $1 == "$PROGRAM_PID" ]] && echo ui || cat "/proc/$1/comm" ;;
  esac
}
# One JSON line: PSS in MiB per kind of process (summed when there are several of a kind) and in total.
report_pss() {
  local label=$1 pid
  declare -A by_kind=() count=()
  local total=0 uss=0
  for pid in $(processes "$PROGRAM_PID"); do
    local kib kind
    kib=$(pss_kib "$pid")
    uss=$((uss + $(private_kib "$pid")))
    kind=$(name_of "$pid")
    by_kind[$kind]=$((${by_kind[$kind]:-0} + kib))
    count[$kind]=$((${count[$kind]:-0} + 1))
    total=$((total + kib))
  done
  local parts="" k
  for k in ui web network helper; do
    parts+=$(printf '"%s_mib": %.1f, ' "$k" "$(bc -l <<<"${by_kind[$k]:-0} / 1024")")
  done
  printf '{"state": "%s", %s"web_processes": %d, "total_mib": %.1f, "private_mib": %.1f}\n' "$label" "$parts" \
    "${count[web]:-0}" "$(bc -l <<<"$total / 1024")" "$(bc -l <<<"$uss / 1024")"
  PSS_TOTAL_KIB=$total USS_TOTAL_KIB=$uss
}

# CPU time in ns of every thread, from the scheduler's own account (/proc/PID/task/TID/schedstat): exact, where
# utime and stime are sampled at the clock tick and a 60 s span of 1 % is only some 60 ticks. One "TID NS" line each.
cpu_ns() {
  local t
  for t in /proc/"$1"/task/*; do echo "${t##*/} $(awk '{ print $1 }' "$t/schedstat" 2>/dev/null)"; done 2>/dev/null
}
program_ns() {
  local pid
  for pid in $(processes "$PROGRAM_PID"); do cpu_ns "$pid"; done
}
# The CPU used between two snapshots: what each thread alive at the end used since the first (all of it if it is
# new). A thread or process that ended between them is not counted.
ns_between() {
  awk 'NR == FNR { t[$1] = $2; next } NF == 2 { s += $2 - t[$1] } END { printf "%d\n", s }' <(echo "$1") <(echo "$2")
}
# CPU over CPU_SECONDS of the program's processes and of the X server, as % of one core. A thread or process that
# ends during the span (the helper after 30 s without a request) is not counted.
# DETAIL=1 also lists the threads that used CPU in the span, with their CPU time and how often they woke.
thread_ns() {
  local pid t
  for pid in $(processes "$PROGRAM_PID"); do
    for t in /proc/"$pid"/task/*; do
      printf '%s/%s %s %s %s\n' "$(name_of "$pid")" "$(tr ' ' _ <"$t/comm")" "${t##*/}" \
        "$(awk '{ print $1 }' "$t/schedstat")" "$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$t/status")"
    done 2>/dev/null
  done
}
report_cpu() {
  local label=$1 p0 x0 p1 x1 t0=""
  [[ "${DETAIL:-0}" == 1 ]] && t0=$(thread_ns)
  p0=$(program_ns) x0=$(cpu_ns "$XVFB_PID")
  sleep "$cpu_span"
  p1=$(program_ns) x1=$(cpu_ns "$XVFB_PID")
  local p x
  p=$(ns_between "$p0" "$p1") x=$(ns_between "$x0" "$x1")
  if [[ -n "$t0" ]]; then
    awk -v s="$cpu_span" 'NR == FNR { t[$2] = $3; w[$2] = $4; next }
      ($2 in t) { d = ($3 - t[$2]) / 1e6; c = ($4 - w[$2]) / s; if (d >= 1 || c >= 1)
        printf "  %-32s ms %7.1f  wakeups/s %6.1f\n", $1, d, c }' <(echo "$t0") <(thread_ns) | sort -k3 -nr
  fi
  printf '{"state": "%s", "seconds": %d, "program_cpu_pct": %.3f, "xserver_cpu_pct": %.3f, "total_cpu_pct": %.3f}\n' \
    "$label" "$cpu_span" "$(bc -l <<<"$p / 10000000 / $cpu_span")" \
    "$(bc -l <<<"$x / 10000000 / $cpu_span")" "$(bc -l <<<"($p + $x) / 10000000 / $cpu_span")"
}

menu_item() { tray menu | cut -f2 | grep -qxF -- "$1"; }
# The tray's timer item starts or stops, whatever its label reads at the moment.
toggle_timer() {
  if menu_item "Stop Timer"; then tray click "Stop Timer"; else tray click "Start Timer"; fi
}
# DETAIL=1: the largest mappings of each process by PSS, to see what is resident.
detail() {
  [[ "${DETAIL:-0}" == 1 ]] || return 0
  local pid
  for pid in $(processes "$PROGRAM_PID"); do
    echo "  $(name_of "$pid") ($pid):"
    awk '/^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "" ? "[anon]" : $6) } /^Pss:/ { pss[name] += $2 }
         END { for (n in pss) printf "    %8.1f MiB  %s\n", pss[n] / 1024, n }' "/proc/$pid/smaps" | sort -rn | head -n 12
  done
}

# FOOTPRINT_ENV: more VAR=VALUE words for the program's environment, to compare WebKit's own switches.
# shellcheck disable=SC2086
start_program footprint KELVARO_OS_HELPER=1 ${FOOTPRINT_ENV:-}
wait_window "$MAIN_TITLE"
wait_until 20 test -s "$TRAY_RECORD" || fail "no tray item"
# Loaded: the page has asked for its first data (the tray follows the same state); then layout, painting and the
# first garbage collections settle.
wait_until 30 menu_item "Start Timer" || fail "the tray shows no Start Timer"
sleep 10
echo "compositing: ${COMPOSITING:-on}"
report_pss "main window loaded"
detail

# A member at work: another application's window is the active one, and the pointer moves now and then (the
# program would otherwise stop for idle time after five minutes).
xmessage -geometry 240x60+20+20 "at work" >/dev/null 2>&1 &
E2E_PIDS+=($!)
wait_window xmessage
x11 activate xmessage
nudge() { x11 pointer $((100 + RANDOM % 600)) $((100 + RANDOM % 400)); }

toggle_timer
wait_log "START_TRACKING by [USER]"
tray click "Hide Timer"
wait_window_gone "$MAIN_TITLE"
sleep 5

if [[ $mode == soak ]]; then
  start=$SECONDS
  samples=()
  for ((m = 0; m <= soak_minutes; m++)); do
    report_pss "tracking hidden, minute $m" >&2
    nudge
    samples+=("$(((SECONDS - start))) $PSS_TOTAL_KIB $USS_TOTAL_KIB")
    ((m == soak_minutes)) || sleep $((start + (m + 1) * 60 - SECONDS))
  done
  report_pss "after the soak"
  # Least-squares slopes of the total PSS and of the private memory, in MiB per hour.
  printf '%s\n' "${samples[@]}" | awk '{ n++; sx += $1; sy += $2; su += $3; sxx += $1 * $1; sxy += $1 * $2; sxu += $1 * $3 }
    END { d = n * sxx - sx * sx; p = (n * sxy - sx * sy) / d; u = (n * sxu - sx * su) / d
          printf "{\"soak_minutes\": %d, \"pss_slope_mib_per_hour\": %.2f, \"private_slope_mib_per_hour\": %.2f}\n",
          '"$soak_minutes"', p * 3600 / 1024, u * 3600 / 1024 }'
  running "$PROGRAM_PID" || fail "the program ended during the soak"
  exit 0
fi

report_cpu "tracking, windows hidden"
report_pss "tracking hidden"
toggle_timer
wait_log "STOP_TRACKING by [USER]"
sleep 5
report_cpu "not tracking, windows hidden"
report_pss "not tracking hidden"
