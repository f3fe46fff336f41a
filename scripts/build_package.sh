#!/usr/bin/env bash
# Builds the Debian packages from a scratch copy of the tree (the tree itself stays clean),
# checks them with lintian, runs velflash-cli from the unpacked packages, and runs the
# autopkgtests on this machine (they install the packages). The .debs land in build/package/.
#
#   scripts/build_package.sh          packages without running the tests (scripts/test.sh runs them)
#   VELFLASH_PACKAGE_TESTS=1 scripts/build_package.sh   ...with the tests, as a plain
#                                     dpkg-buildpackage would
#   VELFLASH_AUTOPKGTEST=0 scripts/build_package.sh   ...without the autopkgtests
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build/package
version=$(sed -n '1s/^velflash (\([^)]*\)).*/\1/p' debian/changelog)
arch=$(dpkg --print-architecture 2>/dev/null || echo amd64)

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
need=()
for package in dpkg-dev lintian autopkgtest; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || need+=("$package")
done
if ! dpkg-checkbuilddeps >/dev/null 2>&1 || [ ${#need[@]} -gt 0 ]; then
    echo "== Installing the build dependencies"
    $sudo apt-get update -qq
    if [ ${#need[@]} -gt 0 ]; then
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}"
    fi
    DEBIAN_FRONTEND=noninteractive $sudo apt-get build-dep -y -qq --no-install-recommends ./
fi

echo "== Copying the tree"
rm -rf "$out"
source=$out/velflash-$version
mkdir -p "$source"
# What git knows of (committed or not, ignored files left out); a plain copy without build/ else.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' file; do
        [ -e "$file" ] && printf '%s\0' "$file"
    done | tar --null -T - -cf - | tar -xf - -C "$source"
else
    tar --exclude=./build -cf - . | tar -xf - -C "$source"
fi

echo "== Building the packages"
options="${DEB_BUILD_OPTIONS:-}"
if [ "${VELFLASH_PACKAGE_TESTS:-0}" = 0 ]; then
    options="$options nocheck"
fi
(cd "$source" && DEB_BUILD_OPTIONS="${options# }" dpkg-buildpackage -us -uc -b -j"$(nproc)")

changes=$out/velflash_${version}_${arch}.changes
echo "== lintian"
# lintian's exit status is non-zero for errors only (the default --fail-on error).
lintian --info --display-info --fail-on error "$changes"

deb()
{
    echo "$out/${1}_${version}_$([ "$1" = velflash-dev ] && echo all || echo "$arch").deb"
}

echo "== velflash-cli needs no Qt"
depends=$(dpkg-deb -f "$(deb velflash-cli)" Depends)
if grep -qi 'qt' <<<"$depends"; then
    echo "velflash-cli depends on Qt: $depends"
    exit 1
fi
for package in velflash-cli velflash; do
    if dpkg-deb -f "$(deb "$package")" Depends Recommends | grep -q velflash-simulator; then
        echo "$package pulls in velflash-simulator"
        exit 1
    fi
done

echo "== The unpacked packages run"
unpacked=$out/unpacked
for package in velflash-cli velflash-simulator; do
    dpkg-deb -x "$(deb "$package")" "$unpacked"
done
if ldd "$unpacked/usr/bin/velflash-cli" | grep -i 'libQt'; then
    echo "velflash-cli loads Qt"
    exit 1
fi
home=$out/home
mkdir -p "$home"
run()
{
    env -i PATH=/usr/bin:/bin HOME="$home" VELFLASH_SIM_FLASH="$home/adapter0.flash" "$@"
}
run "$unpacked/usr/bin/velflash-cli" --version
run "$unpacked/usr/bin/velflash-cli" info
tests/install/runpath_test.sh "$unpacked"

if [ "${VELFLASH_AUTOPKGTEST:-1}" != 0 ]; then
    echo "== autopkgtest (on this machine: the tests install the packages)"
    # The null runner cannot put the machine back, so it would skip the tests that change it (a
    # library in the system's folder, the simulator removed); they clean up after themselves and
    # are run anyway. Any skipped test makes the exit status non-zero.
    $sudo autopkgtest --no-built-binaries --ignore-restrictions=breaks-testbed "$out"/*.deb "$source" -- null
fi
echo "Packages:"
ls -1 "$out"/*.deb
