#!/usr/bin/env bash
# The README's layout list names every library directory of the tree, so a new area cannot go unlisted.
set -euo pipefail
root=${1:?source directory}
missing=()
while IFS= read -r dir; do
  rel=${dir#"$root"/}
  grep -qE "^    ${rel}/ " "$root/README.md" || missing+=("$rel/")
done < <(find "$root/src" -mindepth 2 -maxdepth 3 -name CMakeLists.txt -printf '%h\n' | sort)
((${#missing[@]} == 0)) || { echo "README.md's layout lacks: ${missing[*]}" >&2; exit 1; }
echo "ok: the layout names every directory under src/"
