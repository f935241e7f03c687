#!/usr/bin/env bash
# A server whose names hold bytes that are no UTF-8 and an escaped lone surrogate. First the member's project list
# does not come at all: the tracker says the load failed, not that there are no projects. Then Retry, pressed with the
# real pointer, asks the server, whose list now carries the bad names: every project is listed, each bad name with
# U+FFFD in place of what could not be read, and the log stays UTF-8 throughout.
source "$(dirname "$0")/e2e.sh"

ORG=0f8e2b7c-6a43-4d1e-8c3b-7e9f1a2b3c4d
MEMBERS_ME="/api/v1/organizations/$ORG/members/me"

# fault JSON: one fault of the test's server.
fault() { server_request POST /__control/faults "$1" >/dev/null || fail "cannot add the fault $1"; }
b64() { printf '%b' "$1" | base64 -w0; }

# The organisation's name carries a byte that starts no UTF-8 sequence, every time it is asked for.
fault "{\"action\":\"status\",\"method\":\"GET\",\"path\":\"/api/v1/organizations\",\"status\":200,
  \"bodyBase64\":\"$(b64 "[{\"id\":\"$ORG\",\"name\":\"Demo \\xff Organisation\"}]")\"}"
# The member's projects do not come.
fault "{\"action\":\"status\",\"method\":\"GET\",\"path\":\"$MEMBERS_ME\",\"status\":503,\"body\":\"{}\"}"

seed_consent
start_program bad-strings
wait_window "$MAIN_TITLE"

sign_in_demo

# Retry is tagged so that the pointer can find it by its text.
retry_shown() {
  page_eval /index.html '(() => { const b = [...document.querySelectorAll("button")].find((e) =>
      e.textContent === "Retry"); if (!b) return false; b.dataset.e2e = "retry";
      return document.body.innerText.includes("Couldn\u0027t load projects"); })()' --until --timeout 30000
}
retry_shown >/dev/null || fail "no failed load shown: $(page_eval /index.html 'document.body.innerText')"
text=$(page_eval /index.html 'document.body.innerText')
[[ $text != *"No projects assigned"* ]] || fail "a list that did not come shows as no projects: $text"
pass "a project list that did not come shows as a failed load"

# Now the list comes, with a byte cut short in one name and an escaped lone surrogate in the other.
server_request DELETE /__control/faults >/dev/null
fault "{\"action\":\"status\",\"method\":\"GET\",\"path\":\"/api/v1/organizations\",\"status\":200,
  \"bodyBase64\":\"$(b64 "[{\"id\":\"$ORG\",\"name\":\"Demo \\xff Organisation\"}]")\"}"
fault "{\"action\":\"status\",\"method\":\"GET\",\"path\":\"$MEMBERS_ME\",\"status\":200,\"bodyBase64\":\"$(b64 \
  "{\"id\":\"m-1\",\"role\":\"MEMBER\",\"projects\":[{\"id\":\"8a6d4c2e-1f3b-4a5c-9d7e-0b1c2d3e4f50\",\"name\":\"Website \\xc3 redesign\"},{\"id\":\"8a6d4c2e-1f3b-4a5c-9d7e-0b1c2d3e4f51\",\"name\":\"Customer \\\\ud800support\"}]}")\"}"
asked_before=$(server_request GET /__control/requests | node -e 'const r = JSON.parse(require("fs").readFileSync(0));
  console.log(r.filter((x) => x.path === process.argv[1]).length)' "$MEMBERS_ME")
press /index.html '[data-e2e=retry]'
options=$(page_eval /index.html '(() => { const s = document.querySelector("select");
  return s ? [...s.options].filter((o) => o.value).map((o) => o.textContent).sort() : false; })()' --until) ||
  fail "no project list after Retry: $(page_eval /index.html 'document.body.innerText')"
[[ $options == '["Demo � Organisation — Customer �support","Demo � Organisation — Website � redesign"]' ]] ||
  fail "projects in the picker: $options"
asked_after=$(server_request GET /__control/requests | node -e 'const r = JSON.parse(require("fs").readFileSync(0));
  console.log(r.filter((x) => x.path === process.argv[1]).length)' "$MEMBERS_ME")
((asked_after > asked_before)) || fail "Retry did not ask the server"
pass "Retry asks the server, and names it cannot read whole are listed with U+FFFD"

node -e 'new TextDecoder("utf-8", { fatal: true }).decode(require("fs").readFileSync(process.argv[1]))' "$LOG" ||
  fail "the log is not UTF-8"
log_has "Demo � Organisation" || fail "the organisation's name is not in the log as read"
pass "the log is UTF-8"

kill_program "$PROGRAM_PID"
finish
