#!/usr/bin/env bash
# build-windows.sh <build-dir> [extra cmake arguments...]: cross-builds the Windows edition
# with mingw-w64 (installing it, wine and GoogleTest's sources when missing), leaving
# <build-dir>/src/drvlarna.exe and the test programs, which ctest runs under wine.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; shift

PACKAGES=(cmake ninja-build googletest mingw-w64 g++-mingw-w64-x86-64-posix wine wine64)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "build-windows: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DDRV_BUILD_QT=OFF "$@" >/dev/null
cmake --build "$dir" --parallel "$(nproc)"
test -f "$dir/src/drvlarna.exe"
