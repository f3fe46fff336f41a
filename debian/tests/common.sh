# Sourced by the tests: a scratch home and state folder, the installed velflash-cli, and a
# build of the project's own tools from the source tree, outside it.
set -eu
scratch=${AUTOPKGTEST_TMP:-$(mktemp -d)}
export HOME="$scratch/home" XDG_STATE_HOME="$scratch/state" VELFLASH_SIM_ERASE_MS=0
mkdir -p "$HOME" "$XDG_STATE_HOME"
unset VELFLASH_DRIVER LD_LIBRARY_PATH
cli=/usr/bin/velflash-cli
multiarch=$(python3 -c "import sysconfig; print(sysconfig.get_config_var('MULTIARCH'))")
simulator=/usr/lib/$multiarch/velflash/libVelDll.so

fail()
{
    echo "FAIL: $*" >&2
    exit 1
}

# build_tools TARGET...: builds the targets from the source tree into $scratch/build.
build_tools()
{
    cmake -S . -B "$scratch/build" -G Ninja -DVELFLASH_GUI=OFF -DVELFLASH_TESTS=OFF -DVELFLASH_BENCH=OFF \
        -DVELFLASH_MAN=OFF >"$scratch/configure.log" || { cat "$scratch/configure.log"; fail "configure"; }
    cmake --build "$scratch/build" --target "$@" >"$scratch/build.log" || { cat "$scratch/build.log"; fail "build"; }
}

# json EXPRESSION: evaluates a Python expression over the JSON on standard input (as `j`).
json()
{
    python3 -c 'import json, sys; j = json.load(sys.stdin); print(eval(sys.argv[1]))' "$1"
}

# status COMMAND...: the command's exit status, whatever it is.
status()
{
    "$@" >"$scratch/out" 2>"$scratch/err" && echo 0 || echo $?
}
