#!/usr/bin/env bash
# package.sh [build-dir]: builds the programs (no tests) and makes the Debian package in the
# build folder (default build-package), then the Windows zip drvlarna-VERSION-win64.zip there
# (cross-built in <build-dir>-win). Installs what it needs (dpkg-dev works out the library dependencies).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$root/build-package}"
bash "$root/scripts/setup.sh"
if ! dpkg-query -W -f='${Status}' dpkg-dev 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends dpkg-dev >/dev/null
fi
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRV_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" --parallel "$(nproc)"
(cd "$dir" && cpack -G DEB)
ls "$dir"/drvlarna_*.deb

# The Windows zip: the program, a sample drvlarna.ini and the README, texts in Windows-1251
# with CR LF line ends.
bash "$root/scripts/build-windows.sh" "$dir-win" -DCMAKE_BUILD_TYPE=Release -DDRV_BUILD_TESTS=OFF
python3 - "$root" "$dir" "$dir-win/src/drvlarna.exe" <<'PY'
import re, sys, zipfile
root, out, exe = sys.argv[1:4]
version = re.search(r"project\(drvlarna VERSION ([0-9.]+)", open(f"{root}/CMakeLists.txt").read()).group(1)
name = f"{out}/drvlarna-{version}-win64.zip"
def dos_1251(path):
    return open(path, encoding="utf-8").read().replace("\r\n", "\n").replace("\n", "\r\n").encode("cp1251")
with zipfile.ZipFile(name, "w", zipfile.ZIP_DEFLATED) as z:
    z.write(exe, "drvlarna/drvlarna.exe")
    z.writestr("drvlarna/drvlarna.ini", dos_1251(f"{root}/packaging/windows/drvlarna.ini"))
    z.writestr("drvlarna/README.txt", dos_1251(f"{root}/packaging/windows/README.txt"))
print(name)
PY
