#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build, the ASan+UBSan
# build, the threaded tests under TSan, and each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

echo "== Formatting"
scripts/check_format.sh

echo "== Build and test"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

echo "== ASan+UBSan build and test"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELFLASH_SANITIZE=address -DVELFLASH_BENCH=OFF
cmake --build build/asan -j "$jobs"
VELFLASH_SWEEP=quick ctest --test-dir build/asan --output-on-failure -j "$jobs"

echo "== TSan build: the threaded tests"
# File by file rather than as a unity build, so that each source still compiles on its own includes.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELFLASH_SANITIZE=thread -DVELFLASH_BENCH=OFF \
  -DVELFLASH_UNITY=OFF
# Only the programs of the threaded tests and what they run: the two builds above built the rest.
cmake --build build/tsan -j "$jobs" --target velflash_threaded_tests
VELFLASH_SWEEP=quick ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L threaded

if [ -x scripts/run_fuzzers.sh ]; then
  echo "== Fuzz targets"
  scripts/run_fuzzers.sh "${VELFLASH_FUZZ_SECONDS:-60}"
fi
