#!/usr/bin/env bash
# The simulated adapter's flash file is sparse on a file system with no room left: the driver
# library cannot be opened, and says why, where a shared map of the file would end the program
# with SIGBUS. Runs in a mount namespace of its own, on a small tmpfs.
#
# With file-size-limit, a file-size limit (ulimit -f) instead: the program, started with SIGXFSZ
# at its default as from any shell, takes the limit as a failed write. The call log says it
# cannot be written and the update goes on to its end; backup and pack fail with the reason and
# leave no file.
# Usage: full_disk_test.sh CLI
#        full_disk_test.sh CLI file-size-limit MAKE_SAMPLES
set -euo pipefail
cli=$1

if [ "${2:-}" = file-size-limit ]; then
    make_samples=$3
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    export XDG_STATE_HOME=$scratch/state VELFLASH_SIM_ERASE_MS=0
    "$make_samples" "$scratch" >/dev/null
    "$cli" info >/dev/null
    failed=0
    # limited KB ARGS...: the CLI under a limit of KB kilobytes, SIGXFSZ at its default.
    limited() {
        local kb=$1
        shift
        (
            ulimit -f "$kb"
            exec env --default-signal=XFSZ "$cli" "$@"
        )
    }
    fail() {
        echo "FAIL: $1"
        failed=1
    }
    log=$scratch/calls.log
    code=0
    err=$(limited 2 --log "$log" update "$scratch/firmware-1.1.efi" --yes 2>&1 >/dev/null) || code=$?
    [ "$code" = 0 ] || fail "update with a log past the limit ended with $code: $err"
    [[ "$err" == *"cannot write the call log $log: File too large"* ]] || fail "the log's failure was not said: $err"
    [[ "$err" == *"The call log is incomplete"* ]] || fail "the last line does not say the log is incomplete: $err"
    [ "$(tail -c 1 "$log" | od -An -c | tr -d ' ')" = '\n' ] || fail "the log ends in the middle of a line"
    current=$("$cli" info --json | sed -n 's/.*"current":\([0-9]*\).*/\1/p')
    [ "$current" = 65536 ] || fail "the new image is not current after the update: current=$current"

    code=0
    err=$(limited 64 backup "$scratch/backup.bin" 2>&1 >/dev/null) || code=$?
    [ "$code" = 1 ] || fail "backup past the limit ended with $code: $err"
    [ "$err" = "velflash-cli backup: cannot write $scratch/backup.bin: File too large" ] || fail "backup said: $err"

    code=0
    err=$(limited 4 pack "$scratch/firmware-1.2.bin" "$scratch/packed.efi" 2>&1 >/dev/null) || code=$?
    [ "$code" = 1 ] || fail "pack past the limit ended with $code: $err"
    [ "$err" = "velflash-cli pack: cannot write $scratch/packed.efi: File too large" ] || fail "pack said: $err"

    leftover=$(find "$scratch" -maxdepth 1 \( -name 'backup.bin*' -o -name 'packed.efi*' \))
    [ -z "$leftover" ] || fail "files were left: $leftover"
    exit "$failed"
fi
if [ "$(id -u)" = 0 ]; then
    namespace=(unshare --mount)
else
    namespace=(unshare --map-root-user --mount)
fi
"${namespace[@]}" true 2>/dev/null || { echo "no mount namespace can be made here"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
"${namespace[@]}" bash -s "$cli" "$scratch" <<'SCRIPT' || status=$?
set -u
cli=$1 scratch=$2
mount -t tmpfs -o size=64k tmpfs "$scratch/" || exit 77
truncate -s 128K "$scratch/adapter0.flash"
head -c 64k /dev/zero >"$scratch/fill" 2>/dev/null
failed=0
for args in "info" "backup $scratch/backup.bin"; do
    err=$(VELFLASH_SIM_FLASH=$scratch/adapter0.flash XDG_STATE_HOME=$scratch "$cli" $args 2>&1 >/dev/null)
    code=$?
    if [ "$code" != 3 ] || [[ "$err" != *"cannot reserve space for flash file"* ]]; then
        echo "FAIL: velflash-cli $args ended with $code:"
        echo "$err"
        failed=1
    fi
done
exit "$failed"
SCRIPT
exit "$status"
