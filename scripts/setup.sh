#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build, test and benchmark;
# given package names, only those (scripts/zavreader-example.sh asks for
# what building the reader needs).
set -euo pipefail
packages=(
  g++ cmake make ninja-build pkg-config zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl libgmp-dev libgcrypt20-dev gnupg valgrind
  python3 python3-cryptography util-linux
  clang libclang-rt-dev
)
if (($#)); then
  packages=("$@")
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
