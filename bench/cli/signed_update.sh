#!/usr/bin/env bash
# What the signature check and the install policy cost a whole update: an update of a signed
# image under a policy that requires a signature, against the same update of the unsigned image
# without a policy, both at 125 µs per driver call; and verify of a signed 16 MiB file, in both of
# minisign's kinds, as a whole run. Each figure is the median of the runs, in milliseconds, wall
# time and the CPU time (user and system) the run took. The check alone, in process:
# build/release/bench/signing/admission_bench.
#
#   bench/cli/signed_update.sh [BUILD_DIR]     (any build folder, absolute or relative; default build/release of this tree)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
cd "$root"
cli=$build/cli/velflash-cli
samples_maker=$build/scripts/velflash-make-samples
runs=${VELFLASH_BENCH_RUNS:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_STATE_HOME=$work/state VELFLASH_SIM_DIR=$work/sim VELFLASH_SIM_ERASE_MS=0
mkdir -p "$work/samples" "$work/conf/trusted-keys" "$work/none"
"$samples_maker" "$work/samples" >/dev/null
minisign -G -W -p "$work/conf/trusted-keys/bench.pub" -s "$work/bench.key" >/dev/null
printf 'require-signature = true\n' >"$work/conf/velflash.conf"
cp "$work/samples/firmware-1.2.bin" "$work/signed.bin"
cp "$work/samples/firmware-1.2.bin" "$work/unsigned.bin"
minisign -S -s "$work/bench.key" -m "$work/signed.bin" -t bench >/dev/null
head -c $((16 * 1024 * 1024)) /dev/urandom >"$work/big-prehashed.bin"
cp "$work/big-prehashed.bin" "$work/big-legacy.bin"
minisign -S -s "$work/bench.key" -m "$work/big-prehashed.bin" -t bench >/dev/null
minisign -S -l -s "$work/bench.key" -m "$work/big-legacy.bin" -t bench >/dev/null

# median_ms SETUP COMMAND...: runs SETUP then COMMAND, $runs times; the medians of its wall and
# CPU times ("WALL ms wall, CPU ms CPU").
median_ms()
{
    python3 - "$runs" "$@" <<'PY'
import os, resource, statistics, subprocess, sys, time
runs, setup, command = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
walls, cpus = [], []
for _ in range(runs):
    subprocess.run(setup, shell=True, check=True)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    walls.append((time.monotonic() - start) * 1000)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpus.append((after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) * 1000)
print("%.1f ms wall, %.1f ms CPU" % (statistics.median(walls), statistics.median(cpus)))
PY
}

fresh='rm -rf "$VELFLASH_SIM_DIR"'
unsigned=$(VELFLASH_SIM_LATENCY_US=125 VELFLASH_CONFIG_DIR=$work/none median_ms "$fresh" "$cli" update "$work/unsigned.bin" --yes)
signed=$(VELFLASH_SIM_LATENCY_US=125 VELFLASH_CONFIG_DIR=$work/conf median_ms "$fresh" "$cli" update "$work/signed.bin" --yes)
prehashed=$(VELFLASH_CONFIG_DIR=$work/conf median_ms : "$cli" verify "$work/big-prehashed.bin")
legacy=$(VELFLASH_CONFIG_DIR=$work/conf median_ms : "$cli" verify "$work/big-legacy.bin")
echo "update at 125 us per call, unsigned, no policy:        $unsigned"
echo "update at 125 us per call, signed, signature required: $signed"
echo "verify of a signed 16 MiB file, prehashed:             $prehashed"
echo "verify of a signed 16 MiB file, legacy:                $legacy"
