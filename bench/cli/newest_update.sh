#!/usr/bin/env bash
# What the signed catalogue costs a whole update: update --newest, whose catalogue lies in a folder
# (its signature checked, its serial kept, the image chosen and checked against its digest), against
# update FILE of the same image, both at 125 µs per driver call under the same policy. Each figure
# is the median of the runs (the two commands taking turns), in milliseconds, wall time and the
# CPU time the run took, and the last line their ratio.
#
#   bench/cli/newest_update.sh [BUILD_DIR]     (any build folder, absolute or relative; default build/release of this tree)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
cd "$root"
cli=$build/cli/velflash-cli
samples_maker=$build/scripts/velflash-make-samples
runs=${VELFLASH_BENCH_RUNS:-9}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_STATE_HOME=$work/state VELFLASH_SIM_DIR=$work/sim VELFLASH_SIM_ERASE_MS=0
export VELFLASH_CONFIG_DIR=$work/conf VELFLASH_SIM_LATENCY_US=125
mkdir -p "$work/samples" "$work/conf/trusted-keys"
"$samples_maker" "$work/samples" >/dev/null
minisign -G -W -p "$work/conf/trusted-keys/bench.pub" -s "$work/bench.key" >/dev/null
"$cli" catalogue make "$work/pub" "$work/samples/firmware-1.1.efi" "$work/samples/firmware-1.2.bin" \
    --name bench --serial 1 --expires 2099-01-01 >/dev/null
minisign -S -s "$work/bench.key" -m "$work/pub/catalogue.json" >/dev/null
printf 'catalogue = "%s"\ncatalogue-name = "bench"\n' "$work/pub" >"$work/conf/velflash.conf"
image=$(ls "$work"/pub/sha256/*.img)

# Runs SETUP then each command in turn, $runs times, so that a change in the machine's load
# meets both alike; prints, per command, the medians of its wall and CPU times in ms.
alternate_ms()
{
    python3 - "$runs" "$@" <<'PY'
import resource, statistics, subprocess, sys, time
runs, setup, commands = int(sys.argv[1]), sys.argv[2], [c.split('\x1f') for c in sys.argv[3:]]
walls, cpus = [[] for _ in commands], [[] for _ in commands]
for _ in range(runs):
    for i, command in enumerate(commands):
        subprocess.run(setup, shell=True, check=True)
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.monotonic()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        walls[i].append((time.monotonic() - start) * 1000)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpus[i].append((after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) * 1000)
for wall, cpu in zip(walls, cpus):
    print("%.1f %.1f" % (statistics.median(wall), statistics.median(cpu)))
PY
}

fresh='rm -rf "$VELFLASH_SIM_DIR"'
sep=$'\x1f'
{
    read -r file_wall file_cpu
    read -r newest_wall newest_cpu
} < <(alternate_ms "$fresh" "$cli${sep}update${sep}$image${sep}--yes" "$cli${sep}update${sep}--newest${sep}--yes")
echo "update FILE at 125 us per call:                 $file_wall ms wall, $file_cpu ms CPU"
echo "update --newest (folder catalogue), same image: $newest_wall ms wall, $newest_cpu ms CPU"
python3 -c "import sys; print('update --newest / update FILE, wall: %.3f' % (float(sys.argv[2]) / float(sys.argv[1])))" \
    "$file_wall" "$newest_wall"
