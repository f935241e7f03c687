#!/usr/bin/env bash
# Sign-ins whose reply body comes one byte a second: each runs into the sign-in's time-out and the page gets its
# answer long after the call, twice in a row; then a sign-in the server answers at once. The program lives on
# through all three and the member ends up signed in.
source "$(dirname "$0")/e2e.sh"

seed_consent
start_program slow-sign-in
wait_window "$MAIN_TITLE"

fill_form() {
  type_into 'input[type=email]' 'demo@kelvaro.test'
  type_into 'input[autocomplete=current-password]' 'demo-password'
}

# The two slow answers: a body far longer than the time-out lets through.
body=$(node -e 'console.log(JSON.stringify(JSON.stringify({ access_token: "x".repeat(200), refresh_token: "y" })))')
server_request POST /__control/faults "{\"action\":\"trickle\",\"method\":\"POST\",\"path\":\"/api/v1/auth/login\",
  \"status\":200,\"headers\":{\"Content-Type\":\"application/json\"},\"body\":$body,\"delayMs\":1000,\"times\":2}" \
  >/dev/null || fail "cannot add the slow answers"

logins() { server_request GET /__control/requests | node -e 'const r = JSON.parse(require("fs").readFileSync(0));
  console.log(r.filter((x) => x.path === "/api/v1/auth/login").length)'; }
for attempt in 1 2; do
  fill_form
  press /index.html 'button[type=submit]'
  wait_until 20 test "$(logins)" -ge "$attempt" || fail "sign-in $attempt did not reach the server"
  # The answer comes once the call has timed out: the form takes input again.
  page_eval /index.html '(() => { const b = document.querySelector("button[type=submit]"); return !!b && !b.disabled &&
      !document.querySelector("[aria-label=\"Account menu\"]"); })()' --until --timeout 60000 >/dev/null ||
    fail "sign-in $attempt got no answer: $(page_eval /index.html 'document.body.innerText')"
  running "$PROGRAM_PID" || fail "the program ended after slow sign-in $attempt"
  pass "slow sign-in $attempt timed out and the page got its answer"
done

fill_form
press /index.html 'button[type=submit]'
page_eval /index.html '!!document.querySelector("[aria-label=\"Account menu\"]")' --until --timeout 30000 >/dev/null ||
  fail "the third sign-in did not reach the tracker: $(page_eval /index.html 'document.body.innerText')"
[[ -s "$DATA_DIR/profiles/5b0c7f0e-2d1a-4c55-9a51-2f6f3c0d9a01/account.json" ]] || fail "no credential file"
# Still alive a moment later, when WebKit would have let go of what the earlier answers used.
sleep_page() { page_eval /index.html 'new Promise((r) => setTimeout(() => r(true), 3000))' >/dev/null; }
sleep_page || fail "the page stopped answering"
running "$PROGRAM_PID" || fail "the program ended after the sign-in"
pass "the third sign-in succeeds and the program lives on"

kill_program "$PROGRAM_PID"
finish
