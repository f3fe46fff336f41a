#!/bin/sh
# Runs accessibility_test.py against the desktop program on a display and a session bus of the
# test's own: Xvfb, and dbus-run-session, which starts the accessibility bus (at-spi2-core) when
# the program's accessibility bridge asks for it.
#   run_accessibility_test.sh VELFLASH VELFLASH_CLI MAKE_SAMPLES
# Exit status 77 (skipped) when Xvfb, dbus-run-session or Python's pyatspi is missing.
set -eu
here=$(dirname "$0")
python=/usr/bin/python3
for tool in Xvfb dbus-run-session; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is missing"; exit 77; }
done
"$python" -c 'import pyatspi' 2>/dev/null || { echo "skipped: python3-pyatspi is missing"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velflash-a11y-XXXXXX")
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Xvfb picks a free display and writes its number to the pipe.
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
read -r display <"$work/display" || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }

mkdir -p "$work/runtime" "$work/state"
chmod 700 "$work/runtime"
export DISPLAY=":$display" QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1
export XDG_RUNTIME_DIR="$work/runtime" XDG_STATE_HOME="$work/state" HOME="$work"
export VELFLASH_SIM_FLASH="$work/adapter0.flash"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
unset LANGUAGE LC_ALL LC_MESSAGES
export LANG=C
dbus-run-session -- "$python" "$here/accessibility_test.py" "$@" "$work"
