# Shared steps of the whole-program tests, sourced by each *_test.sh. Every test gets its own temp directory (data,
# config, cache and runtime directories inside it), its own loopback tracking server, its own Xvfb display and its
# own private session bus, all stopped by pid at the end. The program's pages are driven through WebKitGTK's remote
# debugging server on a loopback port, windows are closed with WM_DELETE_WINDOW as a window manager would, and the
# database is read with sqlite3.
#
# The CTest entry passes: KELVARO_PROGRAM (build/kelvaro-test-program), KELVARO_X11_TOOL (kelvaro-x11-window),
# KELVARO_PEERS (tests/peers). E2E_SERVER_PORT, when set, is the port the test's server must take.
set -euo pipefail

: "${KELVARO_PROGRAM:?}" "${KELVARO_X11_TOOL:?}" "${KELVARO_PEERS:?}"

E2E_TMP=$(mktemp -d)
E2E_PIDS=()
E2E_FAILED=0
E2E_STARTED_AT=$SECONDS

e2e_cleanup() {
  local rc=$? p
  for p in "${E2E_PIDS[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if ((rc != 0 || E2E_FAILED)); then
    echo "--- program output and log (kept in $E2E_TMP) ---"
    for f in "$E2E_TMP"/*.out ${LOG:+"$LOG"}; do
      [[ -f "$f" ]] && { echo "== $f"; tail -n 60 "$f"; }
    done
  else
    # WebKit's processes outlive a program killed with -9 for a moment and may still write their cache under
    # E2E_TMP: what a test leaves behind is removed again until they are gone. It never fails a test that passed.
    local tries
    for tries in {1..40}; do
      rm -rf "$E2E_TMP" 2>/dev/null && break
      sleep 0.25
    done
  fi
  return 0
}
trap e2e_cleanup EXIT

fail() {
  E2E_FAILED=1
  echo "FAIL: $*" >&2
  exit 1
}
pass() { echo "ok: $*"; }

# Waits until "$@" succeeds, at most $1 seconds: wait_until 10 cmd args... The pause between tries grows from 50 ms
# to half a second: a condition met soon is seen at once, and a long wait does not keep a core busy with its tries
# (many of them start Node or sqlite3), which a test beside it on a small machine would miss.
wait_until() {
  local limit=$1 pause_ms=50
  shift
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep "0.$(printf %03d "$pause_ms")"
    pause_ms=$((pause_ms * 3 / 2 < 500 ? pause_ms * 3 / 2 : 500))
  done
}

# A child that ended stays a zombie until it is waited for, so "runs" means: exists and is not a zombie.
running() {
  local st
  st=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [[ -n "$st" && "$st" != Z ]]
}
ended() { ! running "$1"; }

# --- the test's own server -------------------------------------------------------------------------------------

# The program under test has no server but the one in KELVARO_TEST_SERVER_PORT: this test's loopback tracking
# server (tests/peers/server), which holds its port while it runs. A port another process holds fails the test
# before the program starts, so a test never talks to a server it did not start.

# start_server [PORT]: starts the test's server on PORT (0 or none: the kernel picks a free one) and waits until it
# listens. Its port is in SERVER_PORT and KELVARO_TEST_SERVER_PORT, its pid in SERVER_PID. It stops when its
# standard input, held by this shell, closes, so a killed test leaves no server behind.
start_server() {
  local want=${1:-0} out="$E2E_TMP/server.out"
  rm -f "$E2E_TMP/server.in"
  mkfifo "$E2E_TMP/server.in"
  # shellcheck disable=SC2086 # E2E_SERVER_ARGS: further arguments of the server, word by word (a measurement's)
  node "$KELVARO_PEERS/server/server.js" --port "$want" --watch-stdin ${E2E_SERVER_ARGS:-} <"$E2E_TMP/server.in" \
    >"$out" 2>&1 &
  SERVER_PID=$!
  E2E_PIDS+=("$SERVER_PID")
  exec {E2E_SERVER_IN}>"$E2E_TMP/server.in"
  local deadline=$((SECONDS + 20))
  until grep -q '^LISTENING ' "$out"; do
    if ended "$SERVER_PID"; then
      fail "the test's server cannot listen on 127.0.0.1:$want: $(sed -n 's/^server: cannot listen on [^ ]* //p' "$out" |
        grep . || tail -n 3 "$out")"
    fi
    ((SECONDS < deadline)) || fail "the test's server did not listen within 20s"
    sleep 0.05
  done
  SERVER_PORT=$(sed -n 's/^LISTENING //p' "$out")
  export KELVARO_TEST_SERVER_PORT=$SERVER_PORT
}

# server_request METHOD PATH [JSON]: one request to the test's server (a control endpoint, say); the answer's body
# on standard output, status 1 when it is not a 2xx.
server_request() {
  node -e 'const [method, url, body] = process.argv.slice(1);
    fetch(url, { method, body: body || undefined, headers: body ? { "content-type": "application/json" } : {} })
      .then(async (r) => { process.stdout.write(await r.text()); process.exitCode = r.ok ? 0 : 1; },
            (e) => { console.error(e.message); process.exitCode = 1; });' \
    "$1" "http://127.0.0.1:$SERVER_PORT$2" "${3:-}"
}

start_server "${E2E_SERVER_PORT:-0}"

# --- display, bus, environment ---------------------------------------------------------------------------------

exec 9>"$E2E_TMP/displayfd"
# -noreset: an X server resets when its last client leaves, and a test that looks at the display once the program
# has ended (its windows gone) would meet the reset and could not connect.
Xvfb -displayfd 9 -screen 0 1280x800x24 -nolisten tcp -noreset >"$E2E_TMP/xvfb.log" 2>&1 &
E2E_PIDS+=($!)
exec 9>&-
wait_until 20 test -s "$E2E_TMP/displayfd" || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$E2E_TMP/displayfd")"

mapfile -t _bus < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 --nopidfile)
E2E_PIDS+=("${_bus[1]}")
export DBUS_SESSION_BUS_ADDRESS=${_bus[0]}

export HOME="$E2E_TMP/home" XDG_DATA_HOME="$E2E_TMP/data" XDG_CONFIG_HOME="$E2E_TMP/config"
export XDG_CACHE_HOME="$E2E_TMP/cache" XDG_RUNTIME_DIR="$E2E_TMP/run"
export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
unset XDG_SESSION_TYPE WAYLAND_DISPLAY KELVARO_OS_HELPER
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
DATA_DIR="$XDG_DATA_HOME/io.kelvaro.app"
LOG="$DATA_DIR/logs/Kelvaro.log"
DB="$DATA_DIR/kelvaro.db"
SETTINGS="$DATA_DIR/settings.json"

# The remote debugging server of the program's web views listens on a free loopback port of this test.
DEBUG_PORT=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
export WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$DEBUG_PORT"

MAIN_TITLE="Kelvaro"
PRIVACY_TITLE="Kelvaro — Privacy Policy"
FATAL_TITLE="Kelvaro can't start"

# --- the program -----------------------------------------------------------------------------------------------

# start_program NAME [ENV=VALUE ...]: starts the program in the background; its pid is in PROGRAM_PID, its output
# in $E2E_TMP/NAME.out.
start_program() {
  local name=$1
  shift
  env "$@" "$KELVARO_PROGRAM" >"$E2E_TMP/$name.out" 2>&1 &
  PROGRAM_PID=$!
  E2E_PIDS+=("$PROGRAM_PID")
}

# wait_exit PID SECONDS: waits for the program to end; its exit status is in EXIT_STATUS.
wait_exit() {
  local pid=$1 limit=$2
  wait_until "$limit" ended "$pid" || fail "process $pid still runs after ${limit}s"
  EXIT_STATUS=0
  wait "$pid" || EXIT_STATUS=$?
}

# kill_program PID: SIGKILL, as a crash or a forced power-off would leave things.
kill_program() {
  kill -9 "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

log_has() { grep -qF -- "$1" "$LOG" 2>/dev/null; }
wait_log() { wait_until "${2:-20}" log_has "$1" || fail "no log line '$1'"; }
log_count() { grep -cF -- "$1" "$LOG" 2>/dev/null || true; }

# --- windows ----------------------------------------------------------------------------------------------------

x11() { "$KELVARO_X11_TOOL" "$@"; }
wait_window() { x11 wait "$1" viewable "${2:-20000}" >/dev/null || fail "window '$1' not shown"; }
wait_window_gone() { x11 wait "$1" gone "${2:-20000}" || fail "window '$1' still shown"; }
window_shown() { [[ -n "$(x11 list | awk -v t="$1" '{ $1 = ""; if (substr($0, 2) == t) print }')" ]]; }
close_window() { x11 close "$1" || fail "cannot close '$1'"; }

# --- pages ------------------------------------------------------------------------------------------------------

# One page driver serves the whole test (starting Node costs about a second); its pipes are plain descriptors,
# so evaluations inside $(...) reach it too.
coproc PAGEDRIVER { exec node --no-warnings --experimental-websocket "$KELVARO_PEERS/pagedriver/eval.js" \
  "$DEBUG_PORT" --serve 2>>"$E2E_TMP/pagedriver.err"; }
E2E_PIDS+=("$PAGEDRIVER_PID")
exec {PAGEDRIVER_IN}>&"${PAGEDRIVER[1]}" {PAGEDRIVER_OUT}<&"${PAGEDRIVER[0]}"

json_string() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//$'\n'/\\n}
  s=${s//$'\t'/\\t}
  s=${s//$'\r'/\\r}
  printf '"%s"' "$s"
}

# page_eval PATH EXPRESSION [--until] [--timeout MS]: the expression's value in the page at PATH, as JSON; status 1
# (and the reason on standard error) on an exception, a missing page or the deadline. The default deadline allows
# for a full parallel test run, where a page that answers in a second alone has taken over 20 s.
page_eval() {
  local path=$1 expression=$2 until=false timeout=40000
  shift 2
  while (($#)); do
    case $1 in
      --until) until=true ;;
      --timeout) timeout=$2; shift ;;
    esac
    shift
  done
  printf '{"path":%s,"expression":%s,"until":%s,"timeoutMs":%s}\n' "$(json_string "$path")" \
    "$(json_string "$expression")" "$until" "$timeout" >&"$PAGEDRIVER_IN"
  local answer
  IFS= read -r answer <&"$PAGEDRIVER_OUT" || { echo "page driver ended" >&2; return 1; }
  case $answer in
    '{"ok":true,"value":'*) answer=${answer#'{"ok":true,"value":'}; printf '%s\n' "${answer%\}}" ;;
    *) echo "page_eval: $answer" >&2; return 1 ;;
  esac
}

# Starts recording the named backend events in the page at PATH (window.__e2eEvents) once its bridge is there.
record_events() {
  local path=$1
  shift
  local names
  names=$(printf '"%s",' "$@")
  page_eval "$path" "(() => { if (!window.__KELVARO__) return false; if (window.__e2eEvents) return true;
      window.__e2eEvents = []; for (const n of [${names%,}]) window.__KELVARO__.listen(n, (e) =>
      window.__e2eEvents.push({ event: n, payload: e.payload })); return true; })()" --until >/dev/null ||
    fail "cannot listen for events in $path"
}

# recorded_events PATH: the events recorded so far, as a JSON array with object keys sorted.
recorded_events() {
  page_eval "$1" '(() => { const sorted = (v) => Array.isArray(v) ? v.map(sorted) : v && typeof v === "object"
      ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sorted(v[k])])) : v;
    return sorted(window.__e2eEvents || []); })()'
}

# --- stored state -----------------------------------------------------------------------------------------------

# json_get FILE EXPR: EXPR evaluated with `j` bound to the parsed file ("j.client.privacy_accepted_version").
json_get() {
  node -e 'const j = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
           const v = eval(process.argv[2]); console.log(v === undefined ? "undefined" : JSON.stringify(v));' "$1" "$2"
}

sql() { sqlite3 -batch -noheader "$DB" "$@"; }

# Consent on record, as an earlier accepted start leaves it.
seed_consent() {
  mkdir -p "$DATA_DIR"
  printf '{"version":1,"client":{"privacy_accepted_version":1}}\n' >"$SETTINGS"
}

finish() {
  echo "all passed in $((SECONDS - E2E_STARTED_AT))s"
}

# wait_event PATH NAME: waits until the page at PATH has recorded the event NAME.
wait_event() {
  page_eval "$1" "(window.__e2eEvents || []).some((e) => e.event === \"$2\")" --until >/dev/null ||
    fail "no event '$2' in $1; recorded: $(recorded_events "$1")"
}

# click_button PATH TEXT: clicks the enabled button labelled TEXT in the page at PATH, waiting until there is one.
# The click waits half a second, long enough for the answer to leave first: a click that ends the program at once
# (Decline & Quit) would otherwise end it before the debugging server sent the answer.
click_button() {
  page_eval "$1" "(() => { const b = [...document.querySelectorAll('button')].find((e) =>
      e.textContent === $(node -e 'console.log(JSON.stringify(process.argv[1]))' "$2") && !e.disabled);
    if (!b) return false; setTimeout(() => b.click(), 500); return true; })()" --until >/dev/null ||
    fail "no enabled button '$2' in $1"
}

# press PATH SELECTOR [TITLE]: presses the element SELECTOR of the page at PATH with the real pointer, at its centre,
# in the window TITLE (the main window by default), waiting until it is there and enabled. The element the page hits
# at that point must be the control or inside it, so a control under something else fails here as it fails a person.
press() {
  local at
  at=$(page_eval "$1" "(() => { const el = document.querySelector($(json_string "$2"));
      if (!el || el.disabled) return false; const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) return false;
      const x = Math.round(r.left + r.width / 2), y = Math.round(r.top + r.height / 2);
      const hit = document.elementFromPoint(x, y);
      if (!hit || !(hit === el || el.contains(hit))) return 'covered by ' + (hit ? hit.outerHTML.slice(0, 120) : 'nothing');
      return x + ' ' + y; })()" --until) || fail "no enabled '$2' in $1"
  at=${at//\"/}
  [[ $at == covered* ]] && fail "'$2' in $1 is $at"
  # shellcheck disable=SC2086
  x11 click "${3:-$MAIN_TITLE}" $at || fail "cannot click '$2' at $at"
}

# type_into SELECTOR TEXT [PATH TITLE]: a click into the field of the page at PATH (the main page by default) in the
# window TITLE, then the text on the keyboard (a field that holds it already is left as it is).
type_into() {
  local path=${3:-/index.html} title=${4:-$MAIN_TITLE} field
  field="document.querySelector($(json_string "$1"))"
  [[ $(page_eval "$path" "$field?.value === $(json_string "$2")") == true ]] && return 0
  press "$path" "$1" "$title"
  page_eval "$path" "document.activeElement === $field" --until --timeout 5000 >/dev/null ||
    fail "a click on $1 did not focus it"
  x11 type "$title" "$2" || fail "cannot type into $1"
  page_eval "$path" "$field.value === $(json_string "$2")" --until --timeout 10000 >/dev/null ||
    fail "$1 holds $(page_eval "$path" "$field.value")"
}

# sign_in_demo: the demo account typed into the sign-in form and sent, until the tracker view replaces the form.
sign_in_demo() {
  type_into 'input[type=email]' 'demo@kelvaro.test'
  type_into 'input[autocomplete=current-password]' 'demo-password'
  press /index.html 'button[type=submit]'
  page_eval /index.html '!!document.querySelector("[aria-label=\"Account menu\"]")' --until --timeout 30000 >/dev/null ||
    fail "the tracker view did not replace the sign-in page: $(page_eval /index.html 'document.body.innerText')"
}

# readable PATH WHAT: no text or icon the page at PATH shows now is below its contrast ratio (contrast.js).
E2E_CONTRAST=$(<"$(dirname "${BASH_SOURCE[0]}")/contrast.js")
readable() {
  local bad
  bad=$(page_eval "$1" "$E2E_CONTRAST" --until --timeout 10000) || fail "cannot read the colours of $1"
  [[ $bad == '[]' ]] || fail "$2: below the contrast ratio: $bad"
}
