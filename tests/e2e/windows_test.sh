#!/usr/bin/env bash
# The main window's compact layout and the auxiliary windows of the real program, driven through the main page's
# commands: compact mode gives a fixed 320x132 window and the normal layout gives 410x580 back; the preferences,
# About, update-check, report and notes windows open at their content sizes, once each. A screenshot of every window
# is kept in $KELVARO_E2E_OUTPUT/windows (the build's test-output directory). The argument picks the part: "aux"
# (the auxiliary windows) or "compact" (the main window's layouts).
PART=${1:?aux or compact}
source "$(dirname "$0")/e2e.sh"

SHOTS="${KELVARO_E2E_OUTPUT:-$E2E_TMP/output}/windows/$PART"
rm -rf "$SHOTS"
mkdir -p "$SHOTS"

seed_consent
start_program windows
wait_window "$MAIN_TITLE"
page_eval /index.html '!!window.__KELVARO__' --until >/dev/null || fail "the main page has no bridge"

# invoke COMMAND ARGS: runs the command from the main page and waits for its answer; status 1 when it rejects.
INVOKES=0
invoke() {
  local n=$((++INVOKES)) got
  page_eval /index.html "(() => { if (!window.__KELVARO__) return false; window.__e2eCall$n = 'pending';
    window.__KELVARO__.invoke('$1', $2).then(() => { window.__e2eCall$n = 'ok'; },
      (e) => { window.__e2eCall$n = 'error: ' + JSON.stringify(e); }); return true; })()" --until >/dev/null ||
    return 1
  got=$(page_eval /index.html "window.__e2eCall$n !== 'pending' && window.__e2eCall$n" --until) || return 1
  [[ "$got" == '"ok"' ]] || { echo "$1: $got" >&2; return 1; }
}
size_is() { [[ "$(x11 size "$1")" == "$2" ]]; }
shot() {
  local id
  id=$(x11 wait "$1" viewable 5000) || fail "no window '$1' to photograph"
  import -window "$id" "$SHOTS/$2.png" 2>>"$E2E_TMP/import.err" || fail "cannot photograph '$1'"
}

# open COMMAND ARGS TITLE SIZE LABEL: the window opens at its size; a second call creates no second window.
created_once() { [[ $(log_count "[window] creating '$1' webview") == 1 ]]; }
open_window() {
  invoke "$1" "$2" || fail "$1"
  wait_window "$3"
  wait_until 10 size_is "$3" "$4" || fail "'$3' opened at $(x11 size "$3"), not $4"
  wait_until 10 created_once "$5" || fail "no single creation line for '$5'"
  invoke "$1" "$2" || fail "$1 again"
  [[ $(x11 list | awk -v t="$3" '{ $1 = ""; if (substr($0, 2) == t) n++ } END { print n + 0 }') == 1 ]] ||
    fail "'$3' is shown more than once: $(x11 list)"
  created_once "$5" || fail "'$5' was created $(log_count "[window] creating '$5' webview") times"
  # The photograph is kept once the page has painted: a blank window is one flat colour.
  wait_until 10 painted_window "$3" "$5" ||
    fail "'$3' shows $(identify -format %k "$SHOTS/$5.png") colours: no page"
}
painted_window() {
  shot "$1" "$2"
  (($(identify -format %k "$SHOTS/$2.png") > 16))
}
if [[ $PART == aux ]]; then
open_window cmd_open_preferences_window '{}' "Preferences" 540x530 preferences
open_window cmd_open_about_window '{}' "About Kelvaro" 420x560 about
open_window cmd_open_check_updates_window '{}' "Check for Updates" 380x420 updates
open_window cmd_open_report_window '{}' "Report an Error" 540x540 report
open_window cmd_open_notes_window "{ projectId: 'p-1' }" "Add Work Notes" 460x330 notes
page_eval "/notes" 'location.search' --until | grep -q 'project_id=p-1' || fail "the notes window is not on p-1"
pass "the preferences, About, update-check, report and notes windows open at their sizes, once each"
fi

if [[ $PART == compact ]]; then
size_is "$MAIN_TITLE" 410x580 || fail "main window at start: $(x11 size "$MAIN_TITLE")"
# The page reaches the screen although the program's own process draws without GL: the web process paints it, and
# neither Mesa's driver nor LLVM is mapped in the program.
painted() {
  shot "$MAIN_TITLE" main-normal
  (($(identify -format %k "$SHOTS/main-normal.png") > 16))
}
wait_until 10 painted || fail "the main window shows $(identify -format %k "$SHOTS/main-normal.png") colours: no page"
gl=$({ grep -oE '[^ ]*(/dri/|libLLVM)[^ ]*$' "/proc/$PROGRAM_PID/maps" || true; } | sort -u | tr '\n' ' ')
[[ -z "$gl" ]] || fail "the program's own process mapped GL: $gl"
# WebKit's allocator is switched off in the web process too (in the program's own process it is from its first
# instant, without a second start: toolkit_env_tests).
environ_of() { tr '\0' '\n' <"/proc/$1/environ"; }
web_pid=$(pgrep -P "$PROGRAM_PID" WebKitWebProces | head -n1)
[[ -n "$web_pid" ]] || fail "no web process"
environ_of "$web_pid" | grep -qx 'Malloc=1' || fail "the web process runs without Malloc=1"
record_events /index.html compact-mode-changed
invoke cmd_set_compact_mode '{ compact: true }' || fail "cmd_set_compact_mode true"
wait_event /index.html compact-mode-changed
[[ $(json_get "$SETTINGS" 'j.client.compact_mode') == true ]] || fail "compact_mode not stored: $(cat "$SETTINGS")"
wait_until 10 size_is "$MAIN_TITLE" 320x132 ||
  fail "compact layout applied and announced, but the main window is $(x11 size "$MAIN_TITLE") (page viewport" \
    "$(page_eval /index.html '[innerWidth, innerHeight]'))"
shot "$MAIN_TITLE" main-compact
invoke cmd_set_compact_mode '{ compact: false }' || fail "cmd_set_compact_mode false"
wait_until 10 size_is "$MAIN_TITLE" 410x580 || fail "main window back from compact: $(x11 size "$MAIN_TITLE")"
[[ $(recorded_events /index.html) == '[{"event":"compact-mode-changed","payload":true},{"event":"compact-mode-changed","payload":false}]' ]] ||
  fail "compact events: $(recorded_events /index.html)"
shot "$MAIN_TITLE" main-back
pass "compact mode gives 320x132 and the normal layout 410x580 again"
fi

ls "$SHOTS"/*.png >/dev/null || fail "no screenshots kept"
echo "screenshots: $SHOTS"
finish
