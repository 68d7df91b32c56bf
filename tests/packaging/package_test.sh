#!/usr/bin/env bash
# package_test.sh [dev-build-dir]: builds the Debian packages (scripts/package.sh, which
# fails on any lintian error or warning) and checks what they hold; then installs the
# development build (configured for /usr/local) into a scratch folder and checks that its
# units start the program where that install put it.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
dev_build="${1:-$root/build}"
pkg_build="$root/build-package"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what="$1"; shift
  if "$@" >/dev/null 2>&1; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

bash "$root/scripts/package.sh" "$pkg_build"
main_deb="$(ls "$pkg_build"/drvlarna_*.deb)"
tools_deb="$(ls "$pkg_build"/drvlarna-tools_*.deb)"
dpkg-deb -x "$main_deb" "$scratch/main"
dpkg-deb -x "$tools_deb" "$scratch/tools"

check "driver package holds the driver" test -x "$scratch/main/usr/bin/drvlarna"
check "driver package holds no test tool" test ! -e "$scratch/main/usr/bin/drvlarna-msgserver" -a ! -e "$scratch/main/usr/bin/drvlarna-receiver-sim"
check "tools package holds both tools" test -x "$scratch/tools/usr/bin/drvlarna-msgserver" -a -x "$scratch/tools/usr/bin/drvlarna-receiver-sim"
check "tools package replaces the older driver package" \
  grep -qx 'Replaces: drvlarna (<< .*)' <(dpkg-deb -f "$tools_deb" Replaces | sed 's/^/Replaces: /')
check "tools package breaks the older driver package" test -n "$(dpkg-deb -f "$tools_deb" Breaks)"
check "debug symbols in a -dbgsym package" ls "$pkg_build"/drvlarna-dbgsym_*.ddeb
for unit in drvlarna.service drvlarna@.service; do
  check "$unit starts /usr/bin/drvlarna" grep -qx 'ExecStart=/usr/bin/drvlarna --headless' "$scratch/main/lib/systemd/system/$unit"
done
launcher="$(sed -n 's/^Exec=//p' "$scratch/main/usr/share/applications/drvlarna.desktop" | cut -d' ' -f1)"
check "desktop entry starts the packaged launcher" test -x "$scratch/main$launcher"
check "manual page" test -s "$scratch/main/usr/share/man/man1/drvlarna.1.gz"

# The desktop launcher, with stand-ins for systemctl and the program.
home="$scratch/home" fakebin="$scratch/fakebin"
mkdir -p "$home" "$fakebin"
sed "s|^exec \".*/drvlarna\"|exec \"$fakebin/program\"|" "$scratch/main$launcher" >"$fakebin/launcher"
printf '#!/bin/sh\npwd >"%s/started-in"\n' "$scratch" >"$fakebin/program"
chmod +x "$fakebin/launcher" "$fakebin/program"
launch() {  # launch ACTIVE-UNITS
  printf '#!/bin/sh\nprintf "%%s" "%s"\n' "$1" >"$fakebin/systemctl"
  chmod +x "$fakebin/systemctl"
  HOME="$home" PATH="$fakebin:/usr/bin:/bin" DISPLAY= WAYLAND_DISPLAY= DBUS_SESSION_BUS_ADDRESS= "$fakebin/launcher" 2>&1
}
said="$(launch 'drvlarna@north.service loaded active running drvlarna')"
check "launcher: a running service is named and nothing starts" \
  bash -c "grep -q 'drvlarna@north.service' <<<'$said' && test ! -e '$scratch/started-in' -a ! -e '$home/drvlarna'"
launch '' >/dev/null
check "launcher: the window starts in ~/drvlarna, created" \
  bash -c "test -d '$home/drvlarna' && test \"\$(cat '$scratch/started-in')\" = '$home/drvlarna'"

# cmake --install of the development build: units name the program under its prefix.
prefix="$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$dev_build/CMakeCache.txt")"
DESTDIR="$scratch/dev" cmake --install "$dev_build" --component drvlarna >/dev/null
unit_dir="$scratch/dev$prefix/lib/systemd/system"
[[ "$prefix" == /usr ]] && unit_dir="$scratch/dev/lib/systemd/system"
check "cmake --install: the unit starts $prefix/bin/drvlarna, which was installed" \
  bash -c "grep -qx 'ExecStart=$prefix/bin/drvlarna --headless' '$unit_dir/drvlarna.service' && test -x '$scratch/dev$prefix/bin/drvlarna'"
check "cmake --install into another prefix than configured is refused" \
  bash -c "! cmake --install '$dev_build' --component drvlarna --prefix '$scratch/elsewhere'"

((failures == 0)) || { echo "package_test: $failures failed" >&2; exit 1; }
echo "package_test: all passed"
