#!/usr/bin/env bash
# A member signs in from the main window's page against the test's server, the page lists the organisation's
# projects, and the member signs out again: the profile's credential file exists only while signed in and no answer
# to the page carries a token.
source "$(dirname "$0")/e2e.sh"

seed_consent
start_program sign-in
wait_window "$MAIN_TITLE"

# call COMMAND ARGS: the page's answer to one command, as JSON {"ok": value} or {"err": error}.
call() {
  page_eval /index.html "(() => { if (!window.__KELVARO__) return false; window.__e2eCall = 'pending';
      window.__KELVARO__.invoke('$1', $2).then((v) => { window.__e2eCall = { ok: v }; },
        (e) => { window.__e2eCall = { err: e }; }); return true; })()" --until >/dev/null ||
    fail "cannot call $1 from the main page"
  page_eval /index.html 'window.__e2eCall !== "pending" && window.__e2eCall' --until
}

refused=$(call cmd_login '{ email: "demo@kelvaro.test", password: "wrong" }')
[[ $refused == '{"err":"Login failed: 401 Unauthorized: Invalid email or password"}' ]] || fail "a wrong password: $refused"
[[ $(sql "SELECT COUNT(*) FROM users") == 0 ]] || fail "a refused sign-in wrote a users row"
pass "a wrong password is refused with the server's status and writes nothing"

user=$(call cmd_login '{ email: "demo@kelvaro.test", password: "demo-password" }')
[[ $user == '{"ok":{"id":1,"remote_id":"5b0c7f0e-2d1a-4c55-9a51-2f6f3c0d9a01","email":"demo@kelvaro.test","name":"Demo User","avatar":null,"role":"MEMBER","access_token":"","refresh_token":"","created_at":"2026-01-01T00:00:00.000Z","org_id":"0f8e2b7c-6a43-4d1e-8c3b-7e9f1a2b3c4d","org_name":"Demo Organisation","token_expires_at":null,"refresh_token_expires_at":null,"member_id":"c3a1e6d2-9b7f-4e08-a5d4-1f2e3d4c5b6a","is_active":1,"last_used_at":'* ]] ||
  fail "sign-in answered: $user"
account="$DATA_DIR/profiles/5b0c7f0e-2d1a-4c55-9a51-2f6f3c0d9a01/account.json"
[[ $(stat -c %a "$account") == 600 && $(stat -c %a "$(dirname "$account")") == 700 ]] ||
  fail "credential file modes: $(stat -c '%a %n' "$account" "$(dirname "$account")")"
[[ $(json_get "$account" 'j.access_token.length > 0') == true ]] || fail "no access token in the credential file"
[[ $(json_get "$SETTINGS" 'j.active_user_remote_id') == '"5b0c7f0e-2d1a-4c55-9a51-2f6f3c0d9a01"' ]] ||
  fail "the manifest does not name the profile: $(cat "$SETTINGS")"
pass "the page signs the member in; the answer has no token, the credential file is owner-only"

current=$(call cmd_get_current_user '{}')
[[ $current == *'"access_token":"","refresh_token":""'* && $current == *'"token_expires_at":'[0-9]* ]] ||
  fail "current user: $current"
projects=$(call cmd_get_projects '{}')
names=$(node -e 'console.log(JSON.parse(process.argv[1]).ok.map((p) => p.org_name + ":" + p.name).join(","))' "$projects")
[[ $names == "Demo Organisation:Customer support,Demo Organisation:Website redesign" ]] || fail "projects: $projects"
[[ $(call cmd_refresh_projects '{}') == '{"ok":"1 orgs, 2 projects"}' ]] || fail "the project refresh"
pass "the page sees the signed-in member and the organisation's projects"

[[ $(call cmd_logout '{ keepData: false }') == '{"ok":null}' ]] || fail "sign-out"
[[ ! -e $account ]] || fail "the credential file outlived the sign-out"
[[ $(call cmd_get_current_user '{}') == '{"ok":null}' ]] || fail "somebody is still signed in"
[[ $(call cmd_get_projects '{}') == '{"ok":[]}' ]] || fail "projects listed after the sign-out"
[[ $(json_get "$SETTINGS" 'j.active_user_remote_id') == null ]] || fail "the manifest still names the profile"
pass "the page signs the member out"

kill_program "$PROGRAM_PID"
finish
