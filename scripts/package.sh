#!/usr/bin/env bash
# package.sh [build-dir]: builds the programs (no tests) with Debian's hardening flags and
# makes the Debian packages in the build folder (default build-package):
#   drvlarna_<version>_<arch>.deb        the driver, its window, units, manual page
#   drvlarna-tools_<version>_<arch>.deb  drvlarna-msgserver and drvlarna-receiver-sim
#   *-dbgsym_*.ddeb                      their debug symbols
# Then checks them with lintian: any error or warning fails the script. Last, the Windows
# zip drvlarna-<version>-win64.zip beside them (scripts/package-windows.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$root/build-package}"

# Debian's own flags: fortify, stack protector, full RELRO with immediate binding; the
# compiler builds PIE by default. -g stays: the symbols go to the -dbgsym packages.
build_flags() {
  export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
  cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
  ldflags="$(dpkg-buildflags --get LDFLAGS)"
}

build() {
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRV_BUILD_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
  cmake --build "$dir" --parallel "$(nproc)"
}

make_debs() {
  rm -f "$dir"/*.deb "$dir"/*.ddeb
  (cd "$dir" && cpack -G DEB >/dev/null)
  ls "$dir"/*.deb "$dir"/*.ddeb
}

# Errors and warnings fail; information and pedantic notes are shown only.
check_debs() {
  local out
  out="$(lintian --tag-display-limit 0 "$dir"/*.deb 2>&1 || true)"
  [[ -n "$out" ]] && echo "$out"
  if grep -qE '^[EW]: ' <<<"$out"; then
    echo "package: lintian found errors or warnings" >&2
    return 1
  fi
  echo "package: lintian clean"
}

bash "$root/scripts/setup.sh"
build_flags
build
make_debs
check_debs
bash "$root/scripts/package-windows.sh" "$dir"
