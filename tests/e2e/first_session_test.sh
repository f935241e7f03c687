#!/usr/bin/env bash
# A newcomer's first session through the real pages, with the real pointer and keyboard (XTEST): the demo account
# typed into the sign-in page of the main window, a project picked from the list, Start, the clock moving, Stop; the
# session's time is in the database afterwards (the peer holds the slot once the sync engine uploads it). Every click
# lands at the control's centre, so a control that something covers cannot be pressed here either.
source "$(dirname "$0")/e2e.sh"

# The main window as the member saw it at each step, kept in $KELVARO_E2E_OUTPUT/signin (the build's test-output).
SHOTS="${KELVARO_E2E_OUTPUT:-$E2E_TMP/output}/signin"
rm -rf "$SHOTS"
mkdir -p "$SHOTS"
shot() { import -window "$(x11 wait "$MAIN_TITLE" viewable 5000)" "$SHOTS/$1.png" 2>>"$E2E_TMP/import.err" || fail "no screenshot $1"; }

seed_consent
start_program signin
wait_window "$MAIN_TITLE"

# The page commands of a signed-in view answer even before anybody signed in.
page_eval /index.html '(() => { if (!window.__KELVARO__) return false; if (!window.__probe) { window.__probe = "…";
    const ask = (cmd, args) => window.__KELVARO__.invoke(cmd, args || {}).catch((e) => { throw cmd + ": " + e; });
    Promise.all([ask("cmd_get_current_user"), ask("cmd_get_projects"), ask("cmd_get_today_secs"),
                 ask("cmd_get_timer_state"), ask("cmd_get_preference", { key: "last_project_id" })])
      .then(() => { window.__probe = "ok"; }, (e) => { window.__probe = String(e); }); }
    return window.__probe !== "…"; })()' --until >/dev/null || fail "the main page has no bridge"
probe=$(page_eval /index.html 'window.__probe')
[[ "$probe" == '"ok"' ]] || fail "the page commands do not answer: $probe"

sign_in_demo
pass "the demo account signs in through the page"
shot signed-in

# The picker lists the organisation's active projects; choosing one remembers it.
options=$(page_eval /index.html '(() => { const s = document.querySelector("select");
  return s ? [...s.options].filter((o) => o.value).map((o) => o.textContent) : null; })()' --until)
[[ "$options" == '["Demo Organisation — Customer support","Demo Organisation — Website redesign"]' ]] ||
  fail "projects in the picker: $options"
# The list opens under the pointer; the second entry is picked with the keyboard in the open list.
windows_before=$(x11 list | wc -l)
popup_open() { (($(x11 list | wc -l) > windows_before)); }
press /index.html 'select[aria-label="Current project"]'
# The list is a pop-up window of its own: keys go to it once it is there.
wait_until 10 popup_open || fail "the project list did not open under the pointer: $(x11 list)"
x11 key "$MAIN_TITLE" Down
x11 key "$MAIN_TITLE" Return
# Read anew on every try: the choice reaches the database a moment after the key.
remembered() { [[ $(sql "SELECT value FROM preferences WHERE key = 'last_project_id'") == "$1" ]]; }
wait_until 10 remembered "8a6d4c2e-1f3b-4a5c-9d7e-0b1c2d3e4f50" ||
  fail "the chosen project was not remembered: $(sql "SELECT value FROM preferences WHERE key = 'last_project_id'")"
pass "a project is picked and remembered"

press /index.html 'button[aria-label="Start timer"]'
page_eval /index.html '!!document.querySelector("button[aria-label=\"Take a break\"]")' --until --timeout 20000 >/dev/null ||
  fail "the view did not show a running session"
first=$(page_eval /index.html 'document.querySelector("[role=timer]").textContent')
page_eval /index.html "document.querySelector('[role=timer]').textContent !== $first" --until --timeout 10000 >/dev/null ||
  fail "the clock stands still at $first"
shot running
pass "Start runs the session and the clock moves"

press /index.html 'button[aria-label="Stop timer"]'
page_eval /index.html '!!document.querySelector("button[aria-label=\"Start timer\"]")' --until --timeout 20000 >/dev/null ||
  fail "the view did not show the stopped session"
slot_stored() {
  [[ $(sql "SELECT count(*) FROM time_slots WHERE project_id = '8a6d4c2e-1f3b-4a5c-9d7e-0b1c2d3e4f50'
            AND time_type = 'WORK' AND synced IN (0, 1) AND duration_secs >= 1") -ge 1 ]]
}
wait_until 20 slot_stored || fail "no finished slot of the session: $(sql 'SELECT * FROM time_slots')"
shot stopped
pass "Stop leaves the session's slot in the database"

kill_program "$PROGRAM_PID"
finish
