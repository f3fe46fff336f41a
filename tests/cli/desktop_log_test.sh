#!/usr/bin/env bash
# desktop_log_test.sh APP
# velflash's call log (--log FILE or VELFLASH_LOG=FILE) never takes the place of the image named
# at start, however the name reaches it, nor of a file that holds no call log: the program ends
# with status 2 and a line saying why before it opens a window, and the file stays as it was.
set -uo pipefail
app=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
image=$scratch/same.efi
notes=$scratch/notes.txt
printf 'an image\n' >"$image"
printf 'mine\n' >"$notes"
ln -s same.efi "$scratch/link.efi"
same="which the log would overwrite"
failures=0
# expect LOG_FROM_ENVIRONMENT WANTED_LINE ARGS...
expect() {
    local from_env=$1 want=$2
    shift 2
    local err code=0
    err=$(env XDG_STATE_HOME="$scratch/state" QT_QPA_PLATFORM=offscreen VELFLASH_LOG="$from_env" \
        timeout 20 "$app" "$@" 2>&1 >/dev/null) || code=$?
    if [ "$code" != 2 ] || [ "$err" != "$want" ]; then
        echo "FAIL: VELFLASH_LOG=$from_env velflash $*: status $code, said: $err"
        failures=$((failures + 1))
    fi
    if [ "$(cat "$image")" != "an image" ] || [ "$(cat "$notes")" != "mine" ]; then
        echo "FAIL: VELFLASH_LOG=$from_env velflash $*: a file was changed"
        failures=$((failures + 1))
        printf 'an image\n' >"$image"
        printf 'mine\n' >"$notes"
    fi
}
expect "" "velflash: refusing the call log $image: it is the same file as $image, $same" --log "$image" "$image"
expect "" "velflash: refusing the call log $scratch/link.efi: it is the same file as $image, $same" \
    --log "$scratch/link.efi" "$image"
expect "$image" "velflash: refusing the call log $image: it is the same file as $scratch/link.efi, $same" \
    "$scratch/link.efi"
expect "$notes" "velflash: refusing the call log $notes: the file exists and does not hold a call log, so it is left as it is"
((failures == 0)) && echo "desktop call log: all cases pass"
((failures == 0))
