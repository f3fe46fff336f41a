#!/usr/bin/env bash
# man_pages_test.sh MAN PAGE...
# Each page formats without a single warning from man and groff, at a common terminal width.
set -uo pipefail
man=$1
shift
failures=0
for page in "$@"; do
    text=$(MANWIDTH=80 LC_ALL=C.UTF-8 "$man" -l "$page" 2>/dev/null)
    warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 "$man" --warnings -l "$page" 2>&1 >/dev/null)
    if [[ -n $warnings ]]; then
        echo "FAIL: $page:"
        echo "$warnings"
        failures=$((failures + 1))
    elif [[ $text != *NAME*SYNOPSIS*DESCRIPTION*EXIT\ STATUS*ENVIRONMENT*FILES*EXAMPLES* ]]; then
        echo "FAIL: $page lacks one of the usual sections"
        failures=$((failures + 1))
    fi
done
((failures == 0))
