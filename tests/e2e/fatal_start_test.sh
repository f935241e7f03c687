#!/usr/bin/env bash
# Starts that cannot go on. A lock file or a database that cannot be opened shows the fatal dialog, which blocks
# until the user closes it, then the program exits 1; an error of the set-up hook or a toolkit that cannot start
# ends it with status 101 and the message on standard error.
source "$(dirname "$0")/e2e.sh"

# The data-store lock or the database path is a directory, so opening it fails whatever the user's rights.
while read -r what path line; do
  rm -rf "$DATA_DIR"
  mkdir -p "$DATA_DIR/$path"
  start_program "$what"
  wait_window "$FATAL_TITLE"
  wait_log "$line"
  # Nothing is served behind the dialog: the consent window opened before the database is hidden with the rest.
  window_shown "$PRIVACY_TITLE" && fail "$what: the consent window is on screen behind the fatal dialog"
  running "$PROGRAM_PID" || fail "$what: the program did not wait for the dialog"
  close_window "$FATAL_TITLE"
  wait_exit "$PROGRAM_PID" 20
  ((EXIT_STATUS == 1)) || fail "$what: exit status $EXIT_STATUS after the dialog"
  pass "$what: fatal dialog, '$line', exit 1 once closed"
done <<'TABLE'
lock kelvaro.lock [startup] failed to acquire data-store lock: failed to open data-store lock file: Is a directory
database kelvaro.db Failed to initialize database:
TABLE
window_shown "$PRIVACY_TITLE" && fail "a consent window outlived the program"

# What makes the process fail, the environment, and the start of the message on standard error.
while IFS='|' read -r what env_args message; do
  # shellcheck disable=SC2086 # the environment changes are words on purpose
  start_program "$what" $env_args
  wait_exit "$PROGRAM_PID" 30
  ((EXIT_STATUS == 101)) || fail "$what: exit status $EXIT_STATUS, want 101"
  grep -qF -- "$message" "$E2E_TMP/$what.out" || fail "$what: no '$message' on standard error"
  pass "$what: exit 101 with '$message'"
done <<'TABLE'
no-data-dir|-u HOME XDG_DATA_HOME=relative/dir|Failed to setup app: failed to get app data dir
no-display|-u DISPLAY|cannot open the display
TABLE

finish
