#!/usr/bin/env bash
# desktop_metadata_test.sh DESKTOP_FILE METAINFO_FILE
# The desktop entry and the metainfo pass their validators without a remark, and the metainfo
# launches the desktop entry it is installed with. Skips (77) when no validator is installed.
set -uo pipefail
desktop=$1
metainfo=$2
ran=0
failures=0

if command -v desktop-file-validate >/dev/null; then
    ran=1
    out=$(desktop-file-validate "$desktop" 2>&1)
    if [[ $? -ne 0 || -n $out ]]; then
        echo "FAIL: desktop-file-validate $desktop:"
        echo "$out"
        failures=$((failures + 1))
    fi
fi
if command -v appstreamcli >/dev/null; then
    ran=1
    if ! out=$(appstreamcli validate --no-net --no-color "$metainfo" 2>&1); then
        echo "FAIL: appstreamcli validate $metainfo:"
        echo "$out"
        failures=$((failures + 1))
    fi
fi

id=$(sed -n 's:.*<id>\(.*\)</id>.*:\1:p' "$metainfo")
launchable=$(sed -n 's:.*<launchable type="desktop-id">\(.*\)</launchable>.*:\1:p' "$metainfo")
if [[ $launchable != "$id.desktop" || $(basename "$desktop") != "$launchable" ]]; then
    echo "FAIL: metainfo id '$id', launchable '$launchable', desktop file '$(basename "$desktop")' disagree"
    failures=$((failures + 1))
fi

((failures == 0)) || exit 1
((ran)) || {
    echo "no validator installed"
    exit 77
}
