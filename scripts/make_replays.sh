#!/usr/bin/env bash
# Makes the replay cases of tests/replays/ again from their recipes, on the simulated adapter.
#
#   scripts/make_replays.sh BUILD_DIR [NAME...]     (default: every case that has a recipe)
#
# A case is NAME.expect with NAME.log beside it. Its recipe lines say how the record is made:
#   before: VAR=VALUE ... -- ARGS...   a run of velflash-cli first, not recorded (any number)
#   made: VAR=VALUE ...                the simulator's variables for the recorded run
#   command: ARGS...                   the recorded run's arguments (after --log)
# Each run starts from a factory-fresh adapter and the sample images of velflash-make-samples.
# The script writes NAME.log and, after the recipe, the exit status and the lines the recorded
# run showed ("exit:", "out:", "err:"). A case without a "made:" line (a record from a real
# adapter) is never made again.
set -euo pipefail

build=${1:?usage: scripts/make_replays.sh BUILD_DIR [NAME...]}
shift
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)/tests/replays
cli=$build/cli/velflash-cli
samples=$build/scripts/velflash-make-samples

if [ $# -eq 0 ]; then
  set -- $(grep -l '^made:' "$here"/*.expect | xargs -n1 basename | sed 's/\.expect$//')
fi

# Runs velflash-cli in the work folder with only the given variables: VAR=VALUE... -- ARGS...
run() {
  local vars=()
  while [ "$1" != "--" ]; do vars+=("$1"); shift; done
  shift
  (cd "$work" && env -i PATH="$PATH" HOME="$work" LANG=C.UTF-8 VELFLASH_SIM_DIR="$work/sim" "${vars[@]}" \
    "$cli" "$@")
}

for name in "$@"; do
  expect=$here/$name.expect
  grep -q '^made:' "$expect" || { echo "$name: no recipe, left as it is" >&2; continue; }
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir "$work/sim"
  "$samples" "$work" >/dev/null
  while IFS= read -r before; do
    # shellcheck disable=SC2086
    run ${before#before: } >/dev/null 2>&1 || true
  done < <(grep '^before:' "$expect")
  made=$(sed -n 's/^made: *//p' "$expect")
  command=$(sed -n 's/^command: *//p' "$expect")
  status=0
  # shellcheck disable=SC2086
  run $made -- --log "$work/record.log" $command >"$work/out" 2>"$work/err" || status=$?
  cp "$work/record.log" "$here/$name.log"
  {
    grep -E '^(#|before:|made:|command:)' "$expect"
    echo "exit: $status"
    grep -vE '^[0-9]{1,3}%$' "$work/out" | sed 's/^/out: /' || true
    grep -v '^Sleep and shutdown are not blocked during the update: ' "$work/err" | sed 's/^/err: /' || true
  } >"$work/expect"
  mv "$work/expect" "$expect"
  echo "$name: exit $status, $(grep -vc '^#' "$here/$name.log") lines"
  rm -rf "$work"
  trap - EXIT
done
