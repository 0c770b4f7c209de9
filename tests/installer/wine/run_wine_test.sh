#!/usr/bin/env bash
# Runs one check of the cross-built OrvanCancel.dll:
#   exports    the six exports are undecorated and only system DLLs are imported (objdump)
#   host       the host program drives every export under wine, on its own Xvfb display, and a
#              screenshot of the confirmation dialog is kept as confirm_dialog.png
#   installer  a real makensis installer loads the plug-in, interactive and silent (/S)
# Usage: run_wine_test.sh MODE ARTEFACT_DIR SOURCE_DIR
# ARTEFACT_DIR holds <arch>/OrvanCancel.dll, <arch>/orvancancel_host.exe and probe32.exe.
# Where the kernel cannot run 32-bit programs (wine32 then fails with "Exec format error"), the
# x86-64 build of the same sources runs instead; the log says which. A missing tool fails the
# test when CI is set and skips it (exit 77) otherwise.
set -euo pipefail

mode=$1
artefacts=$(cd "$2" && pwd)
source_dir=$(cd "$3" && pwd)
out="$artefacts/run-$mode"
rm -rf "$out"
mkdir -p "$out"

missing_tool() {
  if [ -n "${CI:-}" ]; then
    echo "FAIL: $1 is missing (run scripts/setup.sh)" >&2
    exit 1
  fi
  echo "skipped: $1 is missing (run scripts/setup.sh)"
  exit 77
}

require() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || [ -x "$tool" ] || missing_tool "$tool"
  done
}

check_exports() {
  local arch=$1 objdump=$2 dll="$artefacts/$1/OrvanCancel.dll"
  [ -f "$dll" ] || { echo "FAIL: $dll was not built" >&2; return 1; }
  local dump exports imports
  dump=$("$objdump" -p "$dll")
  exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | sed -n 's/^\s*\[ *[0-9]*\] *\(.*\)$/\1/p' | sort | tr '\n' ' ')
  imports=$(sed -n 's/^\s*DLL Name: *//p' <<<"$dump" | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
  echo "$arch exports: $exports"
  echo "$arch imports: $imports"
  [ "$exports" = "BeginCommit Confirm Destroy Init Poll SetPhase " ] ||
    { echo "FAIL: $arch exports are not exactly the six undecorated names" >&2; return 1; }
  for dll_name in $imports; do
    case "$dll_name" in
      kernel32.dll | user32.dll | gdi32.dll | comctl32.dll | msvcrt.dll) ;;
      *) echo "FAIL: $arch imports $dll_name, which is not a system DLL" >&2; return 1 ;;
    esac
  done
}

if [ "$mode" = exports ]; then
  require i686-w64-mingw32-objdump x86_64-w64-mingw32-objdump
  check_exports i686 i686-w64-mingw32-objdump
  check_exports x86_64 x86_64-w64-mingw32-objdump
  echo "exports and imports as required"
  exit 0
fi

require Xvfb /usr/bin/wine /usr/lib/wine/wine64 /usr/lib/wine/wineserver
[ "$mode" = host ] && require import
[ "$mode" = installer ] && require makensis

work=$(mktemp -d /tmp/orvancancel-wine.XXXXXX)
xvfb_pid=
cleanup() {
  if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
    timeout 30 /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  fi
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number to the descriptor.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "FAIL: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset WINELOADER WINESERVER

# Windows sees the Linux file system as drive Z:.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# The 32-bit probe decides which build runs.
export WINEARCH=win32 WINEPREFIX="$work/prefix32"
wine=(/usr/bin/wine)
if [ -f "$artefacts/probe32.exe" ] &&
   timeout -k 5 120 /usr/bin/wine "$artefacts/probe32.exe" 2>"$work/probe.log" | grep -q "probe32 ok"; then
  arch=i686
  target=x86-unicode
  echo "architecture: i686 (the 32-bit plug-in runs under wine32)"
else
  timeout 30 /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  arch=x86_64
  target=amd64-unicode
  export WINEARCH=win64 WINEPREFIX="$work/prefix64" WINELOADER=/usr/lib/wine/wine64
  wine=(/usr/lib/wine/wine64)
  echo "architecture: x86_64 (this machine cannot run 32-bit programs: $(head -c 200 "$work/probe.log" | tr '\n' ' '))"
  echo "the 32-bit DLL is still built and its exports and imports are checked with objdump"
  timeout -k 5 180 /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 ||
    { echo "FAIL: wineboot could not create the wine prefix" >&2; exit 1; }
fi
# One wine server for the whole run, so that each program starts quickly.
/usr/lib/wine/wineserver -p >/dev/null 2>&1 || true

dll="$artefacts/$arch/OrvanCancel.dll"
[ -f "$dll" ] || { echo "FAIL: $dll was not built" >&2; exit 1; }
run="$work/run"
mkdir -p "$run"
cp "$dll" "$run/"

if [ "$mode" = host ]; then
  cp "$artefacts/$arch/orvancancel_host.exe" "$run/"
  # Takes the screenshot when the host says the dialog is open.
  (
    for _ in $(seq 1200); do
      if [ -e "$run/dialog_open" ]; then
        timeout 30 import -display "$DISPLAY" -window root "$out/confirm_dialog.png" 2>"$work/import.log" || true
        touch "$run/screenshot_done"
        exit 0
      fi
      sleep 0.1
    done
  ) &
  shooter=$!
  status=0
  timeout -k 5 300 "${wine[@]}" "$run/orvancancel_host.exe" "$(winpath "$run/OrvanCancel.dll")" "$(winpath "$run")" \
    >"$out/host.log" 2>"$work/host.err" || status=$?
  kill "$shooter" 2>/dev/null || true
  wait "$shooter" 2>/dev/null || true
  cat "$out/host.log"
  if [ "$status" -ne 0 ]; then
    echo "FAIL: the host program exited with $status" >&2
    tail -n 20 "$work/host.err" >&2
    exit 1
  fi
  if [ ! -s "$out/confirm_dialog.png" ]; then
    echo "FAIL: no screenshot of the confirmation dialog" >&2
    cat "$work/import.log" >&2 || true
    exit 1
  fi
  echo "screenshot: $out/confirm_dialog.png"
  exit 0
fi

# installer
makensis -V2 -DTARGET="$target" -DPLUGINS="$run" -DOUTFILE="$run/orvancancel_test_installer.exe" \
  "$source_dir/installer.nsi" >"$out/makensis.log" 2>&1 ||
  { echo "FAIL: makensis could not build the installer" >&2; cat "$out/makensis.log" >&2; exit 1; }

run_installer() {
  local label=$1
  shift
  rm -f "$run/results.txt"
  local status=0
  timeout -k 5 180 "${wine[@]}" "$run/orvancancel_test_installer.exe" "$@" >/dev/null 2>"$work/installer.err" || status=$?
  tr -d '\r' <"$run/results.txt" >"$out/$label.txt" 2>/dev/null || true
  echo "-- $label run (exit $status):"
  cat "$out/$label.txt"
  [ "$status" -eq 0 ] || { echo "FAIL: the $label installer exited with $status" >&2; return 1; }
}

expect() {
  local label=$1 expected=$2
  if [ "$(cat "$out/$label.txt")" != "$expected" ]; then
    echo "FAIL: the $label run's results differ; expected:" >&2
    echo "$expected" >&2
    return 1
  fi
}

run_installer interactive
expect interactive "init=ok
poll_start=continue
set_phase_copying=ok
dialog_cancel_button=shown
poll_after_continue=continue
dialog_close_request=shown
begin_commit=cancel
poll_end=cancel
set_phase_rolling_back=ok
set_phase_cancelled=ok
poll_cancelled=cancel
destroy=ok"

run_installer silent /S
expect silent "poll_start=continue
set_phase_copying=ok
begin_commit=commit
poll_end=continue
destroy=ok"
echo "the installer loaded the plug-in and got the expected words"
