#!/usr/bin/env bash
# Builds the Debian packages from a scratch copy of the tree (the tree itself stays clean),
# checks them with lintian, and runs velflash-cli from the unpacked package. The .debs land in
# build/package/.
#
#   scripts/build_package.sh          packages without running the tests (scripts/test.sh runs them)
#   VELFLASH_PACKAGE_TESTS=1 scripts/build_package.sh   ...with the tests, as a plain
#                                     dpkg-buildpackage would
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
for package in dpkg-dev lintian; do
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

echo "== The unpacked package runs"
unpacked=$out/unpacked
dpkg-deb -x "$out/velflash_${version}_${arch}.deb" "$unpacked"
home=$out/home
mkdir -p "$home" "$out/other"
run()
{
    env -i PATH=/usr/bin:/bin HOME="$home" VELFLASH_SIM_FLASH="$home/adapter0.flash" "$@"
}
run "$unpacked/usr/bin/velflash-cli" --version
run "$unpacked/usr/bin/velflash-cli" info
# Which libVelDll.so the loader took: the private one through the run path, another copy
# when a folder on LD_LIBRARY_PATH holds one.
private=$(find "$unpacked" -path '*/velflash/libVelDll.so')
cp "$private" "$out/other/"
loaded()
{
    run "$@" LD_DEBUG=libs "$unpacked/usr/bin/velflash-cli" info 2>&1 >/dev/null \
        | sed -n 's/.*calling init: \(.*libVelDll\.so\)$/\1/p'
}
got=$(loaded)
[ "$(realpath "$got")" = "$(realpath "$private")" ] || {
    echo "the unpacked velflash-cli loaded '$got', not its private $private"
    exit 1
}
got=$(loaded LD_LIBRARY_PATH="$out/other")
[ "$got" = "$out/other/libVelDll.so" ] || {
    echo "with LD_LIBRARY_PATH the unpacked velflash-cli loaded '$got', not $out/other/libVelDll.so"
    exit 1
}
echo "The unpacked velflash-cli loads its private libVelDll.so, and LD_LIBRARY_PATH replaces it."
tests/install/runpath_test.sh "$unpacked"
echo "Packages:"
ls -1 "$out"/*.deb
