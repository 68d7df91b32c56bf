#!/usr/bin/env bash
# package-windows.sh <out-dir> [win-build-dir]: cross-builds drvlarna.exe (in win-build-dir,
# default build-win: the test stage's build, so a run after the tests only links) and makes
# <out-dir>/drvlarna-VERSION-win64.zip: the program without its debug symbols, a sample
# drvlarna.ini and a README, the texts in Windows-1251 with CR LF line ends.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$1"
win="${2:-$root/build-win}"
mkdir -p "$out"
bash "$root/scripts/build-windows.sh" "$win"
x86_64-w64-mingw32-strip -o "$out/drvlarna.exe" "$win/src/drvlarna.exe"
python3 - "$root" "$out" "$out/drvlarna.exe" <<'PY'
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
rm -f "$out/drvlarna.exe"
