#!/usr/bin/env bash
# The configure-time check of the areas' link order, run on a tiny throwaway project that includes cmake/Areas.cmake:
# links to earlier areas configure; a link to a later area, by any route, fails naming both areas.
set -euo pipefail
root=${1:?source directory}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# configure BODY: the project's areas `low`, `mid` and `top`, declared in that order, then BODY. One build directory
# serves every case, so the compiler is looked at once.
dir=$work/project
mkdir -p "$dir"
: >"$dir/empty.c"
configure() {
  cat >"$dir/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(area_order LANGUAGES C)
add_library(kelvaro_options INTERFACE)
add_library(outside STATIC empty.c)
include("$root/cmake/Areas.cmake")
kelvaro_add_area(low SOURCES empty.c)
kelvaro_add_area(mid SOURCES empty.c LINKS kelvaro_low outside)
kelvaro_add_area(top SOURCES empty.c LINKS kelvaro_mid)
$1
EOF
  cmake -S "$dir" -B "$dir/build" -G Ninja >"$work/out.txt" 2>&1
}

fail() {
  echo "$1" >&2
  cat "$work/out.txt" >&2
  exit 1
}

configure 'target_link_libraries(kelvaro_top PRIVATE kelvaro_low)' || fail "links to earlier areas were refused"

# Every way of linking a later area is refused: in the declaration, and PUBLIC, PRIVATE ($<LINK_ONLY:...> in the
# interface) or INTERFACE links added afterwards. Each case: the body, the area that links, the later area.
bodies=(
  $'kelvaro_add_area(late SOURCES empty.c)\ntarget_link_libraries(kelvaro_mid PUBLIC kelvaro_late)'
  'target_link_libraries(kelvaro_low PRIVATE kelvaro_top)'
  'target_link_libraries(kelvaro_mid INTERFACE kelvaro_top)'
  $'kelvaro_add_area(early SOURCES empty.c LINKS kelvaro_after)\nkelvaro_add_area(after SOURCES empty.c)'
)
from=(kelvaro_mid kelvaro_low kelvaro_mid kelvaro_early)
to=(kelvaro_late kelvaro_top kelvaro_top kelvaro_after)
for i in "${!bodies[@]}"; do
  if configure "${bodies[$i]}"; then
    fail "case $i: a link from ${from[$i]} to the later ${to[$i]} configured"
  fi
  out=$(tr -s ' \n' ' ' <"$work/out.txt")
  [[ $out == *"Area ${from[$i]} links area ${to[$i]}, which is declared after it"* ]] ||
    fail "case $i: the failure does not name ${from[$i]} and ${to[$i]}"
done
echo "ok: the area order check passes links to earlier areas and refuses links to later ones"
