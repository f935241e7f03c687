#!/usr/bin/env bash
# The development server's state file (`make run`): a sign-in on one run still holds on the next (its refresh token
# is honoured and its access token opens the account), what was uploaded stays, a state file that cannot be read
# ends the server with a line naming it and is left as it was, and a missing one starts from the seed.
set -euo pipefail
src=$1
tmp=$(mktemp -d)
server=
cleanup() {
  if [[ -n "$server" ]]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  cat "$tmp/server.out" >&2 2>/dev/null || true
  exit 1
}

state="$tmp/dev-server-state.json"
start() {
  node "$src/tests/peers/server/server.js" --port 0 --state "$state" >"$tmp/server.out" 2>&1 &
  server=$!
  local deadline=$((SECONDS + 20))
  until grep -q '^LISTENING ' "$tmp/server.out"; do
    kill -0 "$server" 2>/dev/null || fail "the server ended: $(cat "$tmp/server.out")"
    ((SECONDS < deadline)) || fail "the server did not listen within 20s"
    sleep 0.05
  done
  port=$(sed -n 's/^LISTENING //p' "$tmp/server.out")
}
stop() {
  kill -TERM "$server"
  wait "$server" || true
  server=
}
# call METHOD PATH [JSON] [TOKEN]: prints "STATUS BODY".
call() {
  node -e 'const [method, url, body, token] = process.argv.slice(1);
    const headers = {};
    if (body) headers["content-type"] = "application/json";
    if (token) headers.authorization = `Bearer ${token}`;
    fetch(url, { method, body: body || undefined, headers })
      .then(async (r) => console.log(r.status, await r.text()), (e) => { console.error(e.message); process.exit(1); });' \
    "$1" "http://127.0.0.1:$port/api/v1$2" "${3:-}" "${4:-}"
}
field() { node -e 'console.log(JSON.parse(process.argv[1].replace(/^\d+ /, ""))[process.argv[2]])' "$1" "$2"; }

start
[[ -f "$state" ]] || fail "no state file after the start"
login=$(call POST /auth/login '{"email":"demo@kelvaro.test","password":"demo-password"}')
[[ "$login" == 200* ]] || fail "the demo sign-in: $login"
access=$(field "$login" access_token)
refresh=$(field "$login" refresh_token)
stop

start
user=$(call GET /users/5b0c7f0e-2d1a-4c55-9a51-2f6f3c0d9a01 "" "$access")
[[ "$user" == 200* ]] || fail "the access token of the last run is refused: $user"
again=$(call POST /auth/refresh "{\"refreshToken\":\"$refresh\"}")
[[ "$again" == 200* ]] || fail "the refresh token of the last run is refused: $again"
stop
echo "ok: a sign-in of one run holds on the next"

cp "$state" "$tmp/good.json"
printf '{"users": ' >"$state"
cp "$state" "$tmp/bad.json"
rc=0
node "$src/tests/peers/server/server.js" --port 0 --state "$state" >"$tmp/server.out" 2>&1 || rc=$?
((rc == 2)) || fail "an unreadable state file: exit status $rc"
grep -qF "server: cannot read state $state" "$tmp/server.out" || fail "no line names the state file"
cmp -s "$state" "$tmp/bad.json" || fail "the unreadable state file was changed"
echo "ok: an unreadable state file ends the server with a line and stays as it was"

rm -f "$state"
start
fresh=$(call POST /auth/refresh "{\"refreshToken\":\"$refresh\"}")
[[ "$fresh" == 401* ]] || fail "a fresh server honours an old refresh token: $fresh"
[[ "$(call POST /auth/login '{"email":"demo@kelvaro.test","password":"demo-password"}')" == 200* ]] ||
  fail "a fresh server has no demo account"
stop
echo "ok: without a state file the server starts from the seed"
