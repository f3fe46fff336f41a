#!/usr/bin/env bash
# velflash-cli update --all against one update, with the simulated adapters answering each call
# after 125 us, for 1, 2, 4 and 8 adapters; and the cost of --log on one update. Times with
# hyperfine; every run starts from factory-fresh adapters.
#
#   bench/cli/update_all.sh [BUILD_DIR]     (any build folder, absolute or relative; default build/release of this tree)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
cd "$root"
cli=$build/cli/velflash-cli
samples=$build/bench-samples
command -v hyperfine >/dev/null || { echo "hyperfine is needed (apt-get install hyperfine)" >&2; exit 1; }
mkdir -p "$samples"
"$build/scripts/velflash-make-samples" "$samples" >/dev/null
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
export VELFLASH_SIM_DIR=$state VELFLASH_SIM_LATENCY_US=125 DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent
image=$samples/firmware-1.1.efi
runs=${VELFLASH_BENCH_RUNS:-5}

echo "== One update against update --all, 125 us per call"
for n in 1 2 4 8; do
  VELFLASH_SIM_ADAPTERS=$n hyperfine --runs "$runs" --style basic --export-json "$state/all-$n.json" \
    --prepare "rm -f $state/adapter*.flash" \
    -n "one update" "$cli update $image --yes" \
    -n "update --all, $n adapters" "$cli update $image --all --yes" >/dev/null 2>&1
  python3 - "$state/all-$n.json" "$n" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
one, every = r[0]["mean"], r[1]["mean"]
print(f"{sys.argv[2]} adapters: one update {one:.3f} s, update --all {every:.3f} s, ratio {every / one:.2f}")
PY
done

echo "== The call log's cost on one update, 125 us per call"
VELFLASH_SIM_ADAPTERS=1 hyperfine --runs "$runs" --style basic --export-json "$state/log.json" \
  --prepare "rm -f $state/adapter*.flash" \
  -n "without --log" "$cli update $image --yes" \
  -n "with --log" "$cli --log $state/calls.log update $image --yes" >/dev/null 2>&1
python3 - "$state/log.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
plain, logged = r[0]["mean"], r[1]["mean"]
print(f"without --log {plain:.3f} s, with --log {logged:.3f} s, cost {100 * (logged / plain - 1):+.1f} %")
PY
