#!/usr/bin/env bash
# What a member reads and presses in the real program's windows (WebKitGTK under Xvfb, the real pointer and keyboard
# through XTEST): every text and icon on each screen passes its contrast ratio as the engine draws it; the sign-in
# fields have names and the server's own reason for a refusal is shown; the focus comes back to the account menu
# after its menu and the sign-out dialog close; the sign-out dialog names what it deletes; a low window still shows
# the tracked project; About scrolls from the keyboard and closes on Escape as Preferences does, whose tabs follow the
# arrow keys; Escape in Notes keeps a draft. Screenshots of each screen are kept in $KELVARO_E2E_OUTPUT/screens.
source "$(dirname "$0")/e2e.sh"

SHOTS="${KELVARO_E2E_OUTPUT:-$E2E_TMP/output}/screens"
rm -rf "$SHOTS"
mkdir -p "$SHOTS"

shot() {
  local id
  id=$(x11 wait "${2:-$MAIN_TITLE}" viewable 5000) || fail "no window to photograph for $1"
  import -window "$id" "$SHOTS/$1.png" 2>>"$E2E_TMP/import.err" || fail "no screenshot $1"
}
active() { page_eval "${2:-/index.html}" "(() => { const a = document.activeElement;
    return a && a.matches($(json_string "$1")); })()"; }
focus_is() { [[ $(active "$@") == true ]]; }
key() { x11 key "${2:-$MAIN_TITLE}" "$1" || fail "cannot press $1"; }
size_is() { [[ "$(x11 size "$1")" == "$2" ]]; }

seed_consent
start_program screens
wait_window "$MAIN_TITLE"
page_eval /index.html '!!document.querySelector("input[type=email]")' --until >/dev/null || fail "no sign-in form"

# --- Sign-in: named fields, the server's reason, readable ---------------------------------------------------------
names=$(page_eval /index.html '[...document.querySelectorAll("input")].map((i) => i.getAttribute("aria-label"))')
[[ $names == '["Email","Password"]' ]] || fail "the sign-in fields are named $names"
server_request POST /__control/faults '{"action":"status","method":"POST","path":"/api/v1/auth/login","status":403,
  "body":{"code":"ACCOUNT_DISABLED","message":"Your account has been disabled"},"times":1}' >/dev/null ||
  fail "cannot make the server refuse the sign-in"
type_into 'input[type=email]' 'demo@kelvaro.test'
type_into 'input[autocomplete=current-password]' 'demo-password'
press /index.html 'button[type=submit]'
page_eval /index.html '(() => { const a = document.querySelector("[role=alert]"); return a && a.textContent; })()' \
  --until >"$E2E_TMP/alert" || fail "no error after a refused sign-in"
[[ $(<"$E2E_TMP/alert") == '"Your account has been disabled"' ]] || fail "a disabled account reads $(<"$E2E_TMP/alert")"
readable /index.html "sign-in with an error"
shot signin-error
pass "the sign-in fields are named, a refusal shows the server's reason, and the page is readable"

# --- The tracker ---------------------------------------------------------------------------------------------------
press /index.html 'button[type=submit]'
page_eval /index.html '!!document.querySelector("select[aria-label=\"Current project\"] option[value]:not([value=\"\"])")' \
  --until --timeout 30000 >/dev/null || fail "the tracker did not show the projects"
windows_before=$(x11 list | wc -l)
popup_open() { (($(x11 list | wc -l) > windows_before)); }
press /index.html 'select[aria-label="Current project"]'
wait_until 10 popup_open || fail "the project list did not open"
key Down
key Return
page_eval /index.html 'document.querySelector("select").value !== ""' --until >/dev/null || fail "no project picked"
readable /index.html "the tracker, stopped"

press /index.html 'button[aria-label="Start timer"]'
page_eval /index.html '!!document.querySelector("button[aria-label=\"Take a break\"]")' --until --timeout 20000 \
  >/dev/null || fail "the session did not start"
readable /index.html "the tracker, running"
shot tracker-running

press /index.html 'button[aria-label="Take a break"]'
page_eval /index.html '!!document.querySelector("[data-break-arc]")' --until --timeout 20000 >/dev/null ||
  fail "the break did not start"
readable /index.html "the tracker, on a break"
shot tracker-break
press /index.html 'button[aria-label="Stop timer"]'
page_eval /index.html '!!document.querySelector("button[aria-label=\"Start timer\"]")' --until --timeout 20000 \
  >/dev/null || fail "the break did not stop"
press /index.html 'button[aria-label="Start timer"]'
page_eval /index.html '!!document.querySelector("button[aria-label=\"Take a break\"]")' --until --timeout 20000 \
  >/dev/null || fail "the session did not start again"
pass "the tracker is readable stopped, running and on a break"

# A low window hides the header, the picker and the footer; the tracked project stays in sight.
project=$(page_eval /index.html 'document.querySelector("select").selectedOptions[0].textContent')
x11 resize "$MAIN_TITLE" 410 400
wait_until 10 size_is "$MAIN_TITLE" 410x400 || fail "the main window is $(x11 size "$MAIN_TITLE"), not 410x400"
name_shown() {
  [[ $(page_eval /index.html '(() => { const p = document.querySelector("[data-tracked-project]");
      const r = p.getBoundingClientRect(); return r.height > 0 && getComputedStyle(p).display !== "none"
        && document.querySelector(".tracker-project").getBoundingClientRect().height === 0 && p.textContent; })()') \
    == "$project" ]]
}
wait_until 10 name_shown || fail "at 400 px the tracked project $project is not shown"
readable /index.html "the tracker at 400 px"
shot tracker-400
x11 resize "$MAIN_TITLE" 410 580
wait_until 10 size_is "$MAIN_TITLE" 410x580 || fail "the main window did not return to 410x580"
pass "at 400 px high the tracked project is still named"

# --- The account menu and the sign-out dialog: the focus comes back; the dialog names what goes -------------------
press /index.html 'button[aria-label="Account menu"]'
page_eval /index.html '!!document.querySelector("[role=menu]")' --until >/dev/null || fail "the menu did not open"
key Escape
page_eval /index.html '!document.querySelector("[role=menu]")' --until >/dev/null || fail "Escape left the menu open"
wait_until 5 focus_is 'button[aria-label="Account menu"]' ||
  fail "after the menu closed the focus is on $(page_eval /index.html 'document.activeElement.outerHTML.slice(0, 80)')"
press /index.html 'button[aria-label="Account menu"]'
press /index.html '[role=menuitem]'
page_eval /index.html '!!document.querySelector("[data-sign-out-losses] li")' --until >/dev/null ||
  fail "the sign-out dialog names nothing it deletes: $(page_eval /index.html 'document.querySelector("[role=dialog]")?.textContent')"
losses=$(page_eval /index.html '[...document.querySelectorAll("[data-sign-out-losses] li")].map((l) => l.textContent)')
[[ $losses == '["the running session (signing out stops it)"'* ]] || fail "the sign-out dialog lists $losses"
readable /index.html "the sign-out dialog"
shot sign-out-dialog
key Escape
page_eval /index.html '!document.querySelector("[role=dialog]")' --until >/dev/null || fail "Escape left the dialog open"
wait_until 5 focus_is 'button[aria-label="Account menu"]' ||
  fail "after the dialog closed the focus is on $(page_eval /index.html 'document.activeElement.outerHTML.slice(0, 80)')"
pass "the menu and the sign-out dialog give the focus back; the dialog names what it deletes"

# --- Notes: Escape keeps a draft ----------------------------------------------------------------------------------
press /index.html 'button[aria-label="Add work note"]'
wait_window "Add Work Notes"
page_eval /notes '!!document.querySelector("textarea")' --until >/dev/null || fail "the notes page did not load"
type_into textarea 'half a thought' /notes "Add Work Notes"
key Escape "Add Work Notes"
page_eval /notes '(() => { const d = document.querySelector("[role=dialog]"); return d && d.textContent.includes("Discard this note?"); })()' \
  --until >/dev/null || fail "Escape with a draft asked nothing"
window_shown "Add Work Notes" || fail "Escape with a draft closed the notes window"
key Escape "Add Work Notes"
page_eval /notes '!document.querySelector("[role=dialog]") && document.querySelector("textarea").value === "half a thought"' \
  --until >/dev/null || fail "keeping the draft lost it"
key Escape "Add Work Notes"
press /notes '[role=dialog] button:last-child' "Add Work Notes"
wait_window_gone "Add Work Notes"
pass "Escape in the notes window asks before a draft is lost; Discard closes it"

# --- Compact layout -------------------------------------------------------------------------------------------------
press /index.html 'button[aria-label="Compact mode"]'
wait_until 10 size_is "$MAIN_TITLE" 320x132 || fail "compact mode gave $(x11 size "$MAIN_TITLE")"
page_eval /index.html '!!document.querySelector("[data-compact]")' --until >/dev/null || fail "no compact layout"
readable /index.html "the compact layout"
shot tracker-compact
press /index.html 'button[aria-label="Exit compact mode"]'
wait_until 10 size_is "$MAIN_TITLE" 410x580 || fail "the full layout gave $(x11 size "$MAIN_TITLE")"
pass "the compact layout is readable"

# --- About: the licence list scrolls from the keyboard; Escape closes it, as it does Preferences -----------------
page_eval /index.html "(() => { window.__KELVARO__.invoke('cmd_open_about_window', {}); return true; })()" >/dev/null
wait_window "About Kelvaro"
page_eval /about '!!document.querySelector("section li")' --until >/dev/null || fail "About lists no libraries"
readable /about "About"
shot about "About Kelvaro"
key Tab "About Kelvaro"
wait_until 5 focus_is 'section[aria-label="Open-source libraries"]' /about || fail "Tab does not reach the licence list"
scrolled() { page_eval /about 'document.querySelector("section").scrollTop'; }
key Next "About Kelvaro"
page_eval /about 'document.querySelector("section").scrollTop > 100' --until --timeout 5000 >/dev/null ||
  fail "Page Down leaves the list at $(scrolled)"
before=$(scrolled)
key Down "About Kelvaro"
page_eval /about "document.querySelector('section').scrollTop > $before" --until --timeout 5000 >/dev/null ||
  fail "Down leaves the list at $(scrolled)"
key End "About Kelvaro"
page_eval /about '(() => { const s = document.querySelector("section");
    return s.scrollTop + s.clientHeight >= s.scrollHeight - 1; })()' --until --timeout 5000 >/dev/null ||
  fail "End leaves the list at $(scrolled)"
key Escape "About Kelvaro"
wait_window_gone "About Kelvaro"
pass "the licence list scrolls by Page Down, the arrows and End; Escape closes About"

page_eval /index.html "(() => { window.__KELVARO__.invoke('cmd_open_preferences_window', {}); return true; })()" >/dev/null
wait_window "Preferences"
press /preferences '[role=tab][data-tab=general]' "Preferences"
wait_until 5 focus_is '[data-tab=general]' /preferences || fail "a click on the General tab did not focus it"
key Right "Preferences"
page_eval /preferences '(() => { const t = document.activeElement;
    return t.dataset.tab === "data" && t.getAttribute("aria-selected") === "true"; })()' --until >/dev/null ||
  fail "Right on a tab leaves $(page_eval /preferences 'document.activeElement.outerHTML.slice(0, 80)')"
key Left "Preferences"
page_eval /preferences 'document.activeElement.dataset.tab === "general"' --until >/dev/null || fail "Left did not go back"
readable /preferences "Preferences"
key Escape "Preferences"
wait_window_gone "Preferences"
pass "the preferences tabs follow the arrow keys; Escape closes Preferences"

ls "$SHOTS"/*.png >/dev/null || fail "no screenshots kept"
echo "screenshots: $SHOTS"
kill_program "$PROGRAM_PID"
finish
