#!/usr/bin/env bash
# Time and peak memory of velflash-cli inspect on a plain image and on a container of SIZE bytes
# (default 1 GiB), both sparse files written by make_big_image_files. Both inputs are refused
# as too long (exit 1), after the container has been decoded.
#   bench/image/big_image_file_bench.sh [BUILD_DIR] [SIZE] [CLI ...]
# BUILD_DIR defaults to build/release; the CLIs to time default to BUILD_DIR/cli/velflash-cli.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/release}"
size="${2:-1073741824}"
shift 2 || shift $#
clis=("$@")
[ "${#clis[@]}" -gt 0 ] || clis=("$build/cli/velflash-cli")

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/bench/image/make_big_image_files" "$work" "$size"

for cli in "${clis[@]}"; do
  for input in plain.bin container.efi; do
    file="$work/$input"
    echo "== $cli inspect $input ($(stat -c %s "$file") bytes)"
    /usr/bin/time -v "$cli" inspect "$file" >/dev/null 2>"$work/time.txt" || true
    grep -E 'Maximum resident set size|Elapsed \(wall clock\)' "$work/time.txt" | sed 's/^\s*/   /'
    grep -E '^velflash-cli|^Failed' "$work/time.txt" | sed 's/^/   says: /' || true
    hyperfine --style basic --shell=none --warmup 1 --runs 5 --ignore-failure "$cli inspect $file" 2>&1 \
      | grep -E 'Time \(mean|Range' | sed 's/^\s*/   /'
  done
done
