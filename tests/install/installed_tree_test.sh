#!/usr/bin/env bash
# installed_tree_test.sh BUILD_DIR SCRATCH_DIR REPLACEMENT_DIR
# Installs the build under SCRATCH_DIR and runs the installed velflash-cli from there, the way
# an unpacked package runs: it must find the simulated libVelDll.so in its private folder,
# relative to the program, and a library in a folder on LD_LIBRARY_PATH (REPLACEMENT_DIR holds a
# stand-in that logs its calls) must take its place. The programs carry no run path at all, so
# nothing they name can come before the system's library folders.
set -euo pipefail
build=$1
scratch=$2
replacement=$3

rm -rf "$scratch"
mkdir -p "$scratch"
cmake --install "$build" --prefix "$scratch/usr" >"$scratch/install.log"

cli=$(find "$scratch/usr" -path '*/bin/velflash-cli' -type f)
library=$(find "$scratch/usr" -path '*/velflash/libVelDll.so' -type f)
[[ -n $cli && -n $library ]] || {
    echo "FAIL: velflash-cli or the private libVelDll.so not installed"
    cat "$scratch/install.log"
    exit 1
}

failures=0
fail()
{
    echo "FAIL: $*"
    failures=$((failures + 1))
}

programs=("$cli")
app=$(dirname "$cli")/velflash
[[ -x $app ]] && programs+=("$app")
if command -v readelf >/dev/null; then
    for program in "${programs[@]}"; do
        dynamic=$(readelf -d "$program")
        grep -q 'PATH)' <<<"$dynamic" && fail "$program has a run path: $(grep 'PATH)' <<<"$dynamic")"
    done
fi

# A clean environment: only what the run needs.
run()
{
    env -i PATH=/usr/bin:/bin HOME="$scratch/home" "$@"
}

mkdir -p "$scratch/home"
if ! out=$(run VELFLASH_SIM_FLASH="$scratch/sim.flash" "$cli" info 2>&1); then
    fail "installed velflash-cli info failed: $out"
fi
[[ -s $scratch/sim.flash ]] || fail "the private simulated adapter was not used"

cp "$scratch/sim.flash" "$scratch/stand-in.flash"
if ! out=$(run LD_LIBRARY_PATH="$replacement" VELREC_FLASH="$scratch/stand-in.flash" \
    VELREC_LOG="$scratch/stand-in.log" VELFLASH_SIM_FLASH="$scratch/unused.flash" "$cli" info 2>&1); then
    fail "installed velflash-cli info with LD_LIBRARY_PATH failed: $out"
fi
grep -q '^VelOpen' "$scratch/stand-in.log" 2>/dev/null || fail "LD_LIBRARY_PATH did not replace the private library"
[[ ! -e $scratch/unused.flash ]] || fail "the private library was loaded besides the replacement"

for program in "${programs[@]}"; do
    version=$(run "$program" --version) || fail "$program --version failed"
    [[ $version == "$(basename "$program") "[0-9]* ]] || fail "$program --version printed '$version'"
done

((failures == 0)) || exit 1
rm -rf "$scratch"
