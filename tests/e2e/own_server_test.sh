#!/usr/bin/env bash
# Each whole-program test owns the server its program talks to: the program's requests reach the test's own server
# and its log names that root as a plain-HTTP development server; without the test's port the program does not
# start; and a test whose port another process holds fails at once with a clear message and never reaches it.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/e2e.sh"
source "$here/e2e_member.sh"

# The member's start-up reaches the server within seconds (the organisation back-fill of the seeded user).
start_program member
wait_window "$MAIN_TITLE"
wait_log "[WARN] [startup] development build without an API host: the server is http://127.0.0.1:$SERVER_PORT/api/v1 over plain HTTP"
api_requests() { server_request GET /__control/requests | node -e 'const r = JSON.parse(require("fs").readFileSync(0));
  for (const q of r) console.log(q.method, q.path, (q.headers.find(([n]) => n.toLowerCase() === "authorization")
    || [])[1]);'; }
member_token=$(node -e 'process.stdout.write(JSON.parse(require("fs").readFileSync(process.argv[1])).access_token)' \
  "$DATA_DIR/profiles/$USER_REMOTE/account.json")
member_called() { api_requests | grep -qF -- " Bearer $member_token"; }
wait_until 20 member_called || fail "the test's server saw no call of the member:"$'\n'"$(api_requests)"
api_requests | grep -vEq '^[A-Z]* /api/v1(/| |$)' && fail "requests outside the API at the test's server:"$'\n'"$(api_requests)"
pass "the program's requests reach the test's own server, whose root its log names"
kill_program "$PROGRAM_PID"

start_program no-port -u KELVARO_TEST_SERVER_PORT
wait_exit "$PROGRAM_PID" 20
((EXIT_STATUS == 2)) || fail "without a server port the program exited with $EXIT_STATUS"
grep -qF "KELVARO_TEST_SERVER_PORT must be the port of the test's own server" "$E2E_TMP/no-port.out" ||
  fail "without a server port: $(cat "$E2E_TMP/no-port.out")"
pass "without the test's server port the program does not start"

# A foreign listener that records every connection holds a port; a test whose server must take that port fails
# before its program starts. Had it gone on, its member's program would have connected to the listener.
foreign_log="$E2E_TMP/foreign-connections"
node -e 'const fs = require("fs"); const s = require("net").createServer((c) => { fs.appendFileSync(process.argv[1],
  "connection\n"); c.destroy(); }).listen(0, "127.0.0.1", () => console.log(s.address().port));' "$foreign_log" \
  >"$E2E_TMP/foreign.out" 2>&1 &
E2E_PIDS+=($!)
wait_until 20 grep -q '^[0-9]' "$E2E_TMP/foreign.out" || fail "the foreign listener did not start"
foreign_port=$(head -n1 "$E2E_TMP/foreign.out")
mkdir -p "$E2E_TMP/taken"
status=0
TMPDIR="$E2E_TMP/taken" E2E_SERVER_PORT=$foreign_port timeout 120 bash -c 'source "$1/e2e.sh"; source "$1/e2e_member.sh"
  start_program probe; wait_until 30 test -s "$2"; finish' _ "$here" "$foreign_log" >"$E2E_TMP/taken.out" 2>&1 ||
  status=$?
((status == 1)) || fail "a test whose port is taken ended with $status:"$'\n'"$(cat "$E2E_TMP/taken.out")"
grep -qxF "FAIL: the test's server cannot listen on 127.0.0.1:$foreign_port: another process holds the port" \
  "$E2E_TMP/taken.out" || fail "a test whose port is taken said:"$'\n'"$(cat "$E2E_TMP/taken.out")"
[[ ! -s "$foreign_log" ]] || fail "the foreign listener was reached"
pass "a test whose port another process holds fails at once and never reaches it"

finish
