#!/usr/bin/env bash
# The installed program: `cmake --install` of this build into a temporary prefix puts exactly the expected files
# there, Debian's validators accept the desktop entry and the AppStream metainfo, and the installed Kelvaro, started
# from outside its build tree, maps its first window with the class the desktop entry names, finds its helper beside
# itself, shows its installed icon in the tray and keeps WebKit's data inside its own directories.
# Argument: the build directory.
build=$1
# The program is the installed one; e2e.sh needs a name before the prefix exists.
export KELVARO_PROGRAM=/nonexistent
source "$(dirname "$0")/e2e.sh"

prefix="$E2E_TMP/prefix"
cmake --install "$build" --prefix "$prefix" >"$E2E_TMP/install.out" 2>&1 || fail "cmake --install: $(cat "$E2E_TMP/install.out")"
expected="bin/Kelvaro
bin/kelvaro-helper
share/applications/io.kelvaro.app.desktop
share/icons/hicolor/128x128/apps/io.kelvaro.app.png
share/icons/hicolor/256x256/apps/io.kelvaro.app.png
share/icons/hicolor/32x32/apps/io.kelvaro.app.png
share/metainfo/io.kelvaro.app.metainfo.xml"
installed=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
[[ "$installed" == "$expected" ]] || fail "installed files:"$'\n'"$installed"$'\n'"expected:"$'\n'"$expected"
[[ -x "$prefix/bin/Kelvaro" && -x "$prefix/bin/kelvaro-helper" ]] || fail "the executables are not executable"
for size in 32 128 256; do
  file "$prefix/share/icons/hicolor/${size}x$size/apps/io.kelvaro.app.png" | grep -qF "PNG image data, $size x $size" ||
    fail "the ${size}x$size icon is not a $size px PNG"
done
pass "cmake --install puts the executables, the desktop entry, three icons and the metainfo in place"

# The About window's licence list is made from the two programs' link lines (ui/scripts/licenses-plugin.ts): every
# shared library on them must be one the installed programs load, or the list names a library they do not contain.
loaded=$(ldd "$prefix/bin/Kelvaro" "$prefix/bin/kelvaro-helper" | sed -n 's/.* => \(\/[^ ]*\) .*/\1/p' |
  xargs -r realpath | sort -u)
for program in Kelvaro kelvaro-helper; do
  while read -r lib; do
    grep -qxF "$(realpath "$lib")" <<<"$loaded" || fail "$program links $lib, which neither program loads"
  done < <(awk -v p="$program" '$0 ~ "^build " p ": CXX_EXECUTABLE_LINKER__" { f = 1; next } /^build / { f = 0 }
                               f && /^  LINK_LIBRARIES = / { print }' "$build/build.ninja" | tr ' ' '\n' |
           grep '^/.*\.so')
done
pass "every shared library on the programs' link lines is one they load"

entry="$prefix/share/applications/io.kelvaro.app.desktop"
desktop-file-validate "$entry" >"$E2E_TMP/validate.out" 2>&1 || fail "desktop-file-validate: $(cat "$E2E_TMP/validate.out")"
[[ ! -s "$E2E_TMP/validate.out" ]] || fail "desktop-file-validate has remarks: $(cat "$E2E_TMP/validate.out")"
appstreamcli validate --no-net "$prefix/share/metainfo/io.kelvaro.app.metainfo.xml" >"$E2E_TMP/appstream.out" 2>&1 ||
  fail "appstreamcli validate: $(cat "$E2E_TMP/appstream.out")"
entry_key() { sed -n "s/^$1=//p" "$entry"; }
[[ "$(entry_key Icon)" == io.kelvaro.app && "$(entry_key Exec)" == Kelvaro ]] ||
  fail "the entry's icon or command: $(grep -E '^(Icon|Exec)=' "$entry")"
pass "the desktop entry and the metainfo validate"

# The installed program, started from another directory with the installed helper asked for, on a tray host.
TRAY_RECORD="$E2E_TMP/tray-items"
/usr/bin/python3 "$KELVARO_PEERS/tray/tray_host.py" serve "$TRAY_RECORD" >"$E2E_TMP/tray-host.out" 2>&1 &
E2E_PIDS+=($!)
wait_until 20 test -f "$TRAY_RECORD.ready" || fail "the tray host did not start"
tray() { /usr/bin/python3 "$KELVARO_PEERS/tray/tray_host.py" "$1" "$TRAY_RECORD" "${@:2}"; }

KELVARO_PROGRAM="$prefix/bin/Kelvaro"
seed_consent
cd "$E2E_TMP"
start_program installed KELVARO_OS_HELPER=1
wait_window "$MAIN_TITLE" 30000
pass "the installed program maps its main window"

class=$(x11 class "$MAIN_TITLE") || fail "the main window has no class"
[[ "$class" == "$(entry_key StartupWMClass)" ]] || fail "window class '$class', the entry's StartupWMClass '$(entry_key StartupWMClass)'"
pass "the window's class is the entry's StartupWMClass ($class)"

wait_log "[app_tracker] sampling out of process: $prefix/bin/kelvaro-helper" 30
pass "the installed program uses the helper beside it"

wait_until 20 test -s "$TRAY_RECORD" || fail "no tray item registered with the tray host"
icon=$(tray prop IconName) theme=$(tray prop IconThemePath)
[[ "$icon" == io.kelvaro.app && "$theme" == "$prefix/share/icons" ]] ||
  fail "the tray shows icon '$icon' from '$theme', not the installed icon"
pass "the tray shows the installed icon"

# WebKit's directories named after the executable stay away; its data and cache are inside the program's own.
for dir in "$XDG_DATA_HOME/Kelvaro" "$XDG_CACHE_HOME/Kelvaro"; do
  [[ ! -e "$dir" ]] || fail "WebKit wrote into $dir: $(find "$dir" | head -n 5)"
done
wait_until 20 test -d "$XDG_CACHE_HOME/io.kelvaro.app/webkit" || fail "no WebKit cache in the program's cache directory"
pass "WebKit keeps its data inside the program's directories"

finish
