#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the tests and the program still lack.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang clang-format libclang-rt-14-dev pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev libarchive-dev nlohmann-json3-dev libcli11-dev locales
  libtomlplusplus-dev libsodium-dev minisign libcurl4-openssl-dev
  qt6-base-dev libgl-dev fonts-dejavu-core xvfb xauth hyperfine time
  libsystemd-dev dbus-daemon python3-dbusmock at-spi2-core python3-pyatspi
  scdoc man-db appstream desktop-file-utils gettext
  ansible-core
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
# Without recommends, so that Qt brings no desktop theme and toolkit along.
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
