# A member signed in earlier, for the whole-program tests that track time: sourced after e2e.sh. Starts the program
# once with consent on record so that it creates and migrates the database, kills it, then seeds the users row,
# the profile's credential file, a project of the member's organisation and the member's last project.
USER_REMOTE=u-e2e
PROJECT=7d6f1c2a-3b4e-4f5a-8b9c-0d1e2f3a4b5c
ORG=0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0

# First start on an empty data directory with consent on record: the database is created, then the process dies.
seed_consent
start_program create
wait_window "$MAIN_TITLE"
schema_has_seed_columns() {
  sql "SELECT is_active, last_used_at, org_id FROM users LIMIT 0; SELECT org_name FROM projects LIMIT 0;
       SELECT time_type, tracked_secs FROM time_slots LIMIT 0"
}
wait_until 30 schema_has_seed_columns || fail "the database was not migrated"
kill_program "$PROGRAM_PID"

# A member signed in earlier: the users row, the profile's credential file, a project and the last project.
sql "INSERT INTO users (remote_id, email, name, access_token, refresh_token, created_at, org_id, is_active, last_used_at)
     VALUES ('$USER_REMOTE', 'e2e@example.com', 'E2E Member', '', '', '2026-01-01T00:00:00Z', '$ORG', 1,
             '2026-01-01T00:00:00Z');
     INSERT INTO projects (user_id, remote_id, name, is_active, created_at, org_id, org_name)
     VALUES (1, '$PROJECT', 'E2E Project', 1, '2026-01-01T00:00:00Z', '$ORG', 'E2E Org');
     INSERT INTO preferences (user_id, key, value) VALUES (1, 'last_project_id', '$PROJECT');"
install -d -m 700 "$DATA_DIR/profiles" "$DATA_DIR/profiles/$USER_REMOTE"
# The member exists on the test's server too, with the organisation and project of the seed, and its credential
# file holds a pair that server issued: the sync engine and the heartbeat get answers, not a refused token that
# would end the session in the middle of a test.
server_request POST /__control/accounts "{\"id\":\"$USER_REMOTE\",\"email\":\"e2e@example.com\",\"password\":\"e2e-pw\",
  \"orgs\":[{\"id\":\"$ORG\",\"name\":\"E2E Org\",\"projects\":[{\"id\":\"$PROJECT\",\"name\":\"E2E Project\"}]}]}" \
  >/dev/null || fail "cannot add the member to the server"
tokens=$(server_request POST /api/v1/auth/login '{"email":"e2e@example.com","password":"e2e-pw"}') ||
  fail "the member cannot sign in: $tokens"
(umask 077 && printf '%s' "$tokens" | node -e 'const t = JSON.parse(require("fs").readFileSync(0));
  process.stdout.write(JSON.stringify({ access_token: t.access_token, refresh_token: t.refresh_token,
    token_expires_at: null, refresh_token_expires_at: null }));' >"$DATA_DIR/profiles/$USER_REMOTE/account.json")


# start_member_session: the member's session on the seeded project, started through the main page's own command, as
# its Start button calls it; fails with the command's error.
start_member_session() {
  page_eval /index.html "(() => { if (!window.__KELVARO__) return false; window.__e2eStart = 'pending';
      window.__KELVARO__.invoke('start_worker_timer', { projectId: '$PROJECT' }).then(
        () => { window.__e2eStart = 'ok'; }, (e) => { window.__e2eStart = JSON.stringify(e); }); return true; })()" \
    --until >/dev/null || fail "cannot start a session from the main page"
  [[ $(page_eval /index.html 'window.__e2eStart !== "pending" && window.__e2eStart' --until) == '"ok"' ]] ||
    fail "start_worker_timer: $(page_eval /index.html 'window.__e2eStart')"
}
