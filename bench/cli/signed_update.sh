#!/usr/bin/env bash
# What the signature check and the install policy cost: an update of a signed image under a
# policy that requires a signature, against the same update of the unsigned image without a
# policy, both at 125 µs per driver call; and verify of a signed 16 MiB file, in both of
# minisign's kinds. Each figure is the median of the runs, in milliseconds.
#
#   bench/cli/signed_update.sh [BUILD_DIR]     (default build/release)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
cli=$PWD/$build/cli/velflash-cli
samples_maker=$PWD/$build/scripts/velflash-make-samples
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

# median_ms SETUP COMMAND...: runs SETUP then times COMMAND, $runs times; the median.
median_ms()
{
    local setup=$1
    shift
    local times=()
    for ((i = 0; i < runs; i++)); do
        eval "$setup"
        local start end
        start=$(date +%s%N)
        "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
        end=$(date +%s%N)
        times+=($(((end - start) / 1000)))
    done
    printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR] = $1} END {printf "%.1f", a[int((NR + 1) / 2)] / 1000}'
}

fresh='rm -rf "$VELFLASH_SIM_DIR"'
unsigned=$(VELFLASH_SIM_LATENCY_US=125 VELFLASH_CONFIG_DIR=$work/none median_ms "$fresh" "$cli" update "$work/unsigned.bin" --yes)
signed=$(VELFLASH_SIM_LATENCY_US=125 VELFLASH_CONFIG_DIR=$work/conf median_ms "$fresh" "$cli" update "$work/signed.bin" --yes)
check=$(VELFLASH_CONFIG_DIR=$work/conf median_ms : "$cli" verify "$work/signed.bin")
nothing=$(VELFLASH_CONFIG_DIR=$work/conf median_ms : "$cli" --version)
prehashed=$(VELFLASH_CONFIG_DIR=$work/conf median_ms : "$cli" verify "$work/big-prehashed.bin")
legacy=$(VELFLASH_CONFIG_DIR=$work/conf median_ms : "$cli" verify "$work/big-legacy.bin")
echo "update at 125 us per call, unsigned, no policy:       $unsigned ms"
echo "update at 125 us per call, signed, signature required: $signed ms"
echo "verify of the signed image (a whole run):              $check ms (velflash-cli --version: $nothing ms)"
echo "verify of a signed 16 MiB file, prehashed:             $prehashed ms"
echo "verify of a signed 16 MiB file, legacy:                $legacy ms"
python3 -c "import sys; u, c, n = map(float, sys.argv[1:]); print('the check costs %.2f %% of the update' % (100 * (c - n) / u))" \
    "$unsigned" "$check" "$nothing"
