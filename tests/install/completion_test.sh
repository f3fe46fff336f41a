#!/usr/bin/env bash
# completion_test.sh COMPLETION_FILE
# Completes typed command lines with the completion function and compares the candidates.
set -uo pipefail
source "$1"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/images"
touch "$scratch/images/firmware-1.1.efi" "$scratch/images/firmware 2.bin" "$scratch/images/other.txt"

failures=0
# expect "typed words" "expected candidates, sorted, one space apart"
# The last typed word is the one being completed ("" for a fresh word).
expect()
{
    local -a words
    read -r -a words <<<"$1"
    [[ $1 == *" " ]] && words+=("")
    COMP_WORDS=(velflash-cli "${words[@]}")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _velflash_cli
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | paste -sd' ')
    if [[ $got != "$2" ]]; then
        echo "FAIL: velflash-cli $1<TAB>: got '$got', expected '$2'"
        failures=$((failures + 1))
    fi
}

expect " " "backup catalogue check-driver help history info inspect list pack report update verify"
expect "in" "info inspect"
expect "history --" "--adapter --help --json --limit --log"
expect "re" "report"
expect "--" "--adapter --help --json --log --version"
expect "--adapter 1 up" "update"
expect "update --" "--adapter --all --allow-older --dry-run --force --help --json --log --newest --no --require-signature --sha256 --signature --yes"
expect "verify --" "--adapter --help --json --log --require-signature --signature"
expect "update firmware.bin --sha256 " ""
expect "update firmware.efi --y" "--yes"
expect "info --" "--adapter --help --json --log"
expect "list --" "--adapter --help --json --log"
expect "pack --f" "--force"
expect "--adapter 1 list " ""
expect "--adapter " ""
expect "inspect --" "--adapter --help --json --log"
expect "pack --" "--adapter --force --help --json --log"
expect "info " ""
expect "help " ""
# Files where a command takes one, after global options too; names with spaces stay whole.
expect "update $scratch/images/fi" "$scratch/images/firmware 2.bin $scratch/images/firmware-1.1.efi"
expect "inspect $scratch/images/firmware-" "$scratch/images/firmware-1.1.efi"
expect "pack $scratch/images/firmware-1.1.efi $scratch/images/o" "$scratch/images/other.txt"
expect "--log $scratch/images/ot" "$scratch/images/other.txt"
expect "--log x.log update $scratch/images/firmware-" "$scratch/images/firmware-1.1.efi"
expect "report $scratch/images/ot" "$scratch/images/other.txt"
expect "ch" "check-driver"
expect "check-driver --" "--adapter --driver --help --json --junit --log --write-free-slot"
expect "check-driver --driver $scratch/images/ot" "$scratch/images/other.txt"
expect "check-driver --junit $scratch/images/ot" "$scratch/images/other.txt"

if ((failures)); then
    exit 1
fi
echo "completion: all cases pass"
