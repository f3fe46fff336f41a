#!/usr/bin/env bash
# desktop_usage_test.sh APP
# velflash reads its command line before it opens a display: without one, help and version end
# with 0 and every usage error with 2, never with a crash.
set -uo pipefail
app=$1
failures=0
# expect STATUS ARGS...
expect()
{
    local want=$1
    shift
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$app" "$@" >/dev/null 2>&1
    local got=$?
    if ((got != want)); then
        echo "FAIL: velflash $*: status $got, expected $want"
        failures=$((failures + 1))
    fi
}
expect 0 --help
expect 0 --version
expect 2 --bogus
expect 2 --adapter x
expect 2 --adapter " 1 "
expect 2 --adapter +0
expect 2 --adapter 1 --help
expect 2 a.efi b.efi
((failures == 0)) && echo "desktop usage: all cases pass"
((failures == 0))
