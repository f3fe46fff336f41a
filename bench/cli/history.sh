#!/usr/bin/env bash
# velflash-cli history against large histories: the time and peak memory (maximum resident set)
# for a history of 2 MB of records (a full history.jsonl.1 and history.jsonl), and the peak
# memory for one whose newest file holds a line of 16 MiB among its records. Each figure is the
# median of the runs.
#
#   bench/cli/history.sh [BUILD_DIR]     (any build folder, absolute or relative; default build/release of this tree)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
cd "$root"
cli=$build/cli/velflash-cli
runs=${VELFLASH_BENCH_RUNS:-5}
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is needed (apt-get install time)" >&2; exit 1; }
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
export XDG_STATE_HOME=$state
mkdir -p "$state/velflash"

# Records shaped as the programs write them, 1 MB per file.
python3 - "$state/velflash" <<'PY'
import json, sys
folder = sys.argv[1]
def record(n):
    return json.dumps({"time": "2026-01-01T%02d:%02d:%02dZ" % (n // 3600 % 24, n // 60 % 60, n % 60),
                       "host": "bench", "program": "velflash-cli", "version": "1.0.0", "adapter": n % 4,
                       "driver": {"path": "/usr/lib/x86_64-linux-gnu/velflash/libVelDll.so", "simulated": True},
                       "chip": {"manufacturer": 191, "device": 33}, "loader": "2.0",
                       "before": {"version": "1.0", "slot": 32768}, "after": {"version": "1.1", "slot": 65536},
                       "image": {"file": "/srv/firmware/firmware-1.1.efi", "sha256": "ab" * 32, "version": "1.1"},
                       "outcome": "updated", "error": None, "lastError": None, "durationMs": 4321,
                       "callRecord": "/home/bench/.local/state/velflash/call-records/x.log"},
                      separators=(",", ":")) + "\n"
n = 0
for name in ("history.jsonl.1", "history.jsonl"):
    with open(folder + "/" + name, "w") as out:
        size = 0
        while size < 1024 * 1024 - 1024:
            line = record(n); n += 1
            out.write(line); size += len(line)
PY

# Prints "SECONDS KB" for each run of velflash-cli history, its output thrown away.
measure() {
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -f "%e %M" "$cli" history "$@" 2>&1 >/dev/null | tail -1
  done
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

size=$(du -cb "$state"/velflash/history.jsonl* | tail -1 | cut -f1)
figures=$(measure)
echo "== velflash-cli history, $((size / 1024)) KiB of records in two files, $runs runs"
echo "median time: $(cut -d' ' -f1 <<<"$figures" | median) s"
echo "median peak memory: $(cut -d' ' -f2 <<<"$figures" | median) KiB"

# A line of 16 MiB in the middle of the newest file.
python3 - "$state/velflash/history.jsonl" <<'PY'
import sys
path = sys.argv[1]
lines = open(path).read().splitlines(keepends=True)
half = len(lines) // 2
with open(path, "w") as out:
    out.writelines(lines[:half])
    out.write('{"time":"' + "x" * (16 * 1024 * 1024) + '"}\n')
    out.writelines(lines[half:])
PY
figures=$(measure)
echo "== velflash-cli history with one line of 16 MiB, $runs runs"
echo "median time: $(cut -d' ' -f1 <<<"$figures" | median) s"
echo "median peak memory: $(cut -d' ' -f2 <<<"$figures" | median) KiB"
