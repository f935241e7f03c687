#!/usr/bin/env bash
# Saying no at the consent gate: closing the consent window through the desktop, or pressing "Decline & Quit" in
# the page, ends the program with status 0, its log line, and no consent stored.
source "$(dirname "$0")/e2e.sh"

no_consent_stored() {
  [[ ! -f "$SETTINGS" ]] || [[ $(json_get "$SETTINGS" 'j.client?.privacy_accepted_version') =~ ^(undefined|null|0)$ ]]
}

refuse_by_close() { close_window "$PRIVACY_TITLE"; }
refuse_by_decline() { click_button /privacy "Decline & Quit"; }

while read -r way line; do
  start_program "$way"
  wait_window "$PRIVACY_TITLE"
  "refuse_by_$way"
  wait_exit "$PROGRAM_PID" 20
  ((EXIT_STATUS == 0)) || fail "$way: exit status $EXIT_STATUS"
  wait_log "$line" 1
  no_consent_stored || fail "$way: consent stored: $(cat "$SETTINGS")"
  wait_window_gone "$PRIVACY_TITLE"
  pass "$way: exit 0, '$line'"
done <<'TABLE'
close [privacy] consent window closed without acceptance — exiting
decline [privacy] consent declined — exiting
TABLE

finish
