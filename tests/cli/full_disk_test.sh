#!/usr/bin/env bash
# The simulated adapter's flash file is sparse on a file system with no room left: the driver
# library cannot be opened, and says why, where a shared map of the file would end the program
# with SIGBUS. Runs in a mount namespace of its own, on a small tmpfs.
# Usage: full_disk_test.sh CLI
set -euo pipefail
cli=$1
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
