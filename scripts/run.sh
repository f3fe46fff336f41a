#!/usr/bin/env bash
# Installs what is missing, builds, makes the sample images and starts the desktop program
# against the simulated adapter, in the samples' folder. Without a display it runs the same
# update with velflash-cli instead.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install_deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Only what runs here: the two programs, the simulated adapter's driver library and the sample
# maker (with their message catalogues); scripts/test.sh builds the rest into the same folder.
targets=(velflash-cli VelDll velflash-make-samples velflash_translations)
if grep -q '^VELFLASH_GUI:BOOL=ON' build/release/CMakeCache.txt; then
  targets+=(velflash)
fi
cmake --build build/release -j "$(nproc)" --target "${targets[@]}"

samples=$root/build/samples
mkdir -p "$samples"
build/release/scripts/velflash-make-samples "$samples"

flash=${VELFLASH_SIM_FLASH:-${XDG_STATE_HOME:-$HOME/.local/state}/velflash/adapter0.flash}
echo "The simulated adapter keeps its flash in $flash"
echo "(remove that file to return the adapter to its factory state)."

cd "$samples"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$root/build/release/app/velflash" ]; then
  exec "$root/build/release/app/velflash"
fi
echo "No display: running the same update with velflash-cli."
cli=$root/build/release/cli/velflash-cli
"$cli" info || true
"$cli" update firmware-1.1.efi --yes || echo "(velflash-cli update ended with status $?)"
"$cli" info || true
