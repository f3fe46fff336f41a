#!/usr/bin/env bash
# Builds the fuzz targets with clang in a build directory of their own and runs each one for a
# bounded time, all at once, on a scratch copy of the seed corpus (fuzz/corpus is not changed).
#   scripts/run_fuzzers.sh [seconds per target, default 60] [target ...]   (targets: efi image replay minisign policy
#                                                               history call_record)
# Exits non-zero when a target finds a fault; the inputs it found are kept under the build
# directory (VELFLASH_FUZZ_BUILD_DIR, default build/fuzz in the source tree).
set -euo pipefail

seconds="${1:-60}"
shift || true
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(efi image replay minisign policy history call_record)
case "$seconds" in '' | *[!0-9]*) echo "seconds must be a whole number: $seconds" >&2; exit 2 ;; esac

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELFLASH_FUZZ_BUILD_DIR:-$root/build/fuzz}"

# clang warns where GCC, whose builds stop on a warning, does not: here a warning is shown only.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELFLASH_WERROR=OFF \
  -DVELFLASH_FUZZ=ON -DVELFLASH_GUI=OFF -DVELFLASH_TESTS=OFF -DVELFLASH_BENCH=OFF >/dev/null
cmake --build "$build" --target $(printf '%s_fuzz ' "${targets[@]}") -j"$(nproc)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
pids=()
for target in "${targets[@]}"; do
  mkdir -p "$work/$target" "$build/findings/$target"
  cp -r "$root/fuzz/corpus/$target/." "$work/$target/"
  "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/findings/$target/" "$work/$target" >"$build/$target.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  target="${targets[$i]}"
  if wait "${pids[$i]}"; then
    echo "== $target: no finding in ${seconds}s"
  else
    status=1
    echo "== $target: FINDING (inputs in $build/findings/$target/)"
  fi
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)|^(==|SUMMARY|artifact_prefix|Test unit written)' \
    "$build/$target.log" | sed 's/^/   /' || true
  echo "   log: $build/$target.log"
done
exit "$status"
