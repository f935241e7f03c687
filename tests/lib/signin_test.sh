#!/usr/bin/env bash
# A newcomer's first session through the real pages: the demo account typed into the sign-in page of the main window,
# a project picked, Start, the clock moving, Stop; the session's time is in the database afterwards (the peer holds
# the slot once the sync engine uploads it).
source "$(dirname "$0")/e2e.sh"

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

# React reads what the user types from input events; the value goes in through the element's own setter.
type_into() {
  page_eval /index.html "(() => { const el = document.querySelector($(json_string "$1")); if (!el) return false;
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, $(json_string "$2"));
    el.dispatchEvent(new Event('input', { bubbles: true })); return true; })()" --until >/dev/null ||
    fail "no field $1 on the sign-in page"
}
type_into 'input[type=email]' 'demo@kelvaro.test'
type_into 'input[autocomplete=current-password]' 'demo-password'
click_button /index.html "Sign in"
page_eval /index.html '!!document.querySelector("[aria-label=\"Account menu\"]")' --until --timeout 30000 >/dev/null ||
  fail "the tracker view did not replace the sign-in page: $(page_eval /index.html 'document.body.innerText')"
pass "the demo account signs in through the page"

# The picker lists the organisation's active projects; choosing one remembers it.
options=$(page_eval /index.html '(() => { const s = document.querySelector("select");
  return s ? [...s.options].filter((o) => o.value).map((o) => o.textContent) : null; })()' --until)
[[ "$options" == '["Demo Organisation — Customer support","Demo Organisation — Website redesign"]' ]] ||
  fail "projects in the picker: $options"
page_eval /index.html '(() => { const s = document.querySelector("select");
  const o = [...s.options].find((x) => x.textContent.endsWith("Website redesign"));
  Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(s, o.value);
  s.dispatchEvent(new Event("change", { bubbles: true })); return true; })()' >/dev/null
wait_until 10 test "$(sql "SELECT value FROM preferences WHERE key = 'last_project_id'")" = \
  "8a6d4c2e-1f3b-4a5c-9d7e-0b1c2d3e4f50" || fail "the chosen project was not remembered"
pass "a project is picked and remembered"

page_eval /index.html '(() => { const b = document.querySelector("button[aria-label=\"Start timer\"]");
  if (!b || b.disabled) return false; setTimeout(() => b.click(), 0); return true; })()' --until >/dev/null ||
  fail "no enabled Start button"
page_eval /index.html '!!document.querySelector("button[aria-label=\"Take a break\"]")' --until --timeout 20000 >/dev/null ||
  fail "the view did not show a running session"
first=$(page_eval /index.html 'document.querySelector("[role=timer]").textContent')
page_eval /index.html "document.querySelector('[role=timer]').textContent !== $first" --until --timeout 10000 >/dev/null ||
  fail "the clock stands still at $first"
pass "Start runs the session and the clock moves"

page_eval /index.html '(() => { const b = document.querySelector("button[aria-label=\"Stop timer\"]");
  if (!b) return false; setTimeout(() => b.click(), 0); return true; })()' --until >/dev/null || fail "no Stop button"
page_eval /index.html '!!document.querySelector("button[aria-label=\"Start timer\"]")' --until --timeout 20000 >/dev/null ||
  fail "the view did not show the stopped session"
slot_stored() {
  [[ $(sql "SELECT count(*) FROM time_slots WHERE project_id = '8a6d4c2e-1f3b-4a5c-9d7e-0b1c2d3e4f50'
            AND time_type = 'WORK' AND synced IN (0, 1) AND duration_secs >= 1") -ge 1 ]]
}
wait_until 20 slot_stored || fail "no finished slot of the session: $(sql 'SELECT * FROM time_slots')"
pass "Stop leaves the session's slot in the database"

kill_program "$PROGRAM_PID"
finish
