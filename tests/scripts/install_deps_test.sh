#!/usr/bin/env bash
# scripts/install-deps on a copy of the tree without node_modules, with dpkg-query, apt-get, sudo and npm replaced by
# recorders on PATH and the lock in the test's own directory: with a package missing it installs it and runs every
# npm step, then ends in time (it once held its lock for apt and then waited for itself before npm); with
# everything there it does nothing.
set -euo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- recorded calls:" >&2
  cat "$tmp/calls" >&2 2>/dev/null || true
  exit 1
}

tree="$tmp/tree"
mkdir -p "$tree/scripts"
cp -r "$src/scripts/install-deps" "$src/scripts/deps" "$tree/scripts/"
(cd "$src" && find ui tests/peers -name package-lock.json -not -path '*/node_modules/*') | while read -r lock; do
  install -D -m 644 "$src/$lock" "$tree/$lock"
done
missing=kelvaro-test-absent-package
echo "$missing" >"$tree/scripts/deps/zz-test.txt"

bin="$tmp/bin"
mkdir -p "$bin"
cat >"$bin/dpkg-query" <<'SHIM'
#!/usr/bin/env bash
pkg=${!#}
if [[ -n "${SHIM_MISSING:-}" && "$pkg" == "$SHIM_MISSING" ]]; then
  echo "dpkg-query: no packages found matching $pkg" >&2
  exit 1
fi
printf 'install ok installed'
SHIM
cat >"$bin/apt-get" <<'SHIM'
#!/usr/bin/env bash
echo "apt-get $*" >>"$SHIM_CALLS"
SHIM
cat >"$bin/sudo" <<'SHIM'
#!/usr/bin/env bash
echo "sudo $1" >>"$SHIM_CALLS"
exec "$@"
SHIM
cat >"$bin/npm" <<'SHIM'
#!/usr/bin/env bash
if [[ "$1" == --version ]]; then
  [[ -n "$SHIM_NPM" ]] || exit 127
  echo "$SHIM_NPM"
  exit 0
fi
echo "npm $1 in $PWD" >>"$SHIM_CALLS"
mkdir -p node_modules
SHIM
cat >"$bin/node" <<'SHIM'
#!/usr/bin/env bash
[[ -n "$SHIM_NODE" ]] || exit 127
echo "$SHIM_NODE"
SHIM
chmod +x "$bin"/*

export PATH="$bin:$PATH" SHIM_CALLS="$tmp/calls" KELVARO_INSTALL_DEPS_LOCK="$tmp/install-deps.lock"
export SHIM_NODE=v20.19.0 SHIM_NPM=10.8.2

# run_install [MISSING]: runs the copy's install-deps with MISSING reported absent; its output is in $tmp/out.
run_install() {
  : >"$tmp/calls"
  local rc=0
  SHIM_MISSING=${1:-} timeout -k 5 60 "$tree/scripts/install-deps" >"$tmp/out" 2>&1 || rc=$?
  ((rc != 124 && rc != 137)) || fail "install-deps did not end within 60s: $(cat "$tmp/out")"
  ((rc == 0)) || fail "install-deps exit status $rc: $(cat "$tmp/out")"
}

run_install "$missing"
[[ -f "$KELVARO_INSTALL_DEPS_LOCK" ]] || fail "the lock was not taken at KELVARO_INSTALL_DEPS_LOCK"
grep -qx "apt-get update -qq" "$tmp/calls" || fail "no apt-get update"
grep -qxF "apt-get install -y -qq --no-install-recommends $missing" "$tmp/calls" ||
  fail "apt-get install was not asked for exactly the missing package"
if (($(id -u) != 0)); then
  [[ $(grep -c '^sudo apt-get$' "$tmp/calls") == 2 ]] || fail "apt-get did not run through sudo"
else
  ! grep -q '^sudo' "$tmp/calls" || fail "sudo used as root"
fi
want=$(cd "$tree" && find ui tests/peers -name package-lock.json -exec dirname {} \; | sed "s|^|npm ci in $tree/|" | sort)
got=$(grep '^npm ' "$tmp/calls" | sort)
[[ "$got" == "$want" ]] || fail "npm steps: got"$'\n'"$got"$'\n'"want"$'\n'"$want"
for dir in $(cd "$tree" && find ui tests/peers -name package-lock.json -exec dirname {} \;); do
  [[ -f "$tree/$dir/node_modules/.install-stamp" ]] || fail "no install stamp in $dir"
done
echo "ok: a missing package is installed, every npm step runs, and the run ends"

run_install
[[ ! -s "$tmp/calls" ]] || fail "with everything installed something still ran"
[[ ! -s "$tmp/out" ]] || fail "with everything installed it printed: $(cat "$tmp/out")"
echo "ok: with everything installed nothing runs and nothing is printed"

# Node.js and npm versions: the pages' tools need Node 20.19+ (22.13+ in the 22 line, or 24+) and npm 7+. One that
# does not fit stops the script before any npm step, naming what the machine has; one that fits goes on.
rm -rf "$tree/ui/node_modules" "$tree/tests/peers/server/node_modules"
while read -r node npm verdict; do
  [[ "$node" == - ]] && node=""
  [[ "$npm" == - ]] && npm=""
  : >"$tmp/calls"
  rc=0
  SHIM_NODE=$node SHIM_NPM=$npm timeout -k 5 60 "$tree/scripts/install-deps" >"$tmp/out" 2>&1 || rc=$?
  case $verdict in
  ok)
    ((rc == 0)) || fail "node '$node' npm '$npm' was refused: $(cat "$tmp/out")"
    grep -q '^npm ci' "$tmp/calls" || fail "node '$node' npm '$npm': no npm step ran"
    rm -rf "$tree/ui/node_modules" "$tree/tests/peers/server/node_modules"
    ;;
  stop)
    ((rc == 1)) || fail "node '$node' npm '$npm': exit status $rc, not 1: $(cat "$tmp/out")"
    ! grep -q '^npm ' "$tmp/calls" || fail "node '$node' npm '$npm': npm ran before the check"
    grep -qF "node ${node:-(none)}, npm ${npm:-(none)}" "$tmp/out" || fail "the message names no versions: $(cat "$tmp/out")"
    grep -qF "Node.js 20.19+" "$tmp/out" || fail "the message names no wanted version: $(cat "$tmp/out")"
    ;;
  esac
done <<'CASES'
v18.19.0 - stop
v18.19.0 9.2.0 stop
v20.18.1 10.8.2 stop
v20.19.0 - stop
v20.19.0 6.14.18 stop
v21.7.3 10.5.0 stop
v22.12.0 10.9.0 stop
- - stop
v20.19.0 7.0.0 ok
v20.20.2 10.8.2 ok
v22.13.1 10.9.2 ok
v24.1.0 11.3.0 ok
CASES
echo "ok: Node.js and npm versions that do not fit stop the script with a message, those that fit go on"
