#!/usr/bin/env bash
# test-windows.sh <win-build-dir> <linux-build-dir>: the Windows stage of the tests. Cross-builds
# the Windows edition, runs its unit tests under wine (one wine start per test program) and
# the end-to-end tests of drvlarna.exe against the Linux build's msgserver and the window tests
# on Xvfb; prints its time.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
win="$1"
linux="$2"
began=$(date +%s)
bash "$root/scripts/build-windows.sh" "$win"
win="$(cd "$win" && pwd)"

# The window tests' X server, input and screenshot tools.
missing=()
for p in xvfb xdotool x11-utils x11-apps; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "test-windows: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  { $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" >/dev/null; } || echo "test-windows: could not install ${missing[*]}; the window tests skip"
fi

# A prefix of this build's own, so that ending the session ends no one else's wine.
export WINEPREFIX="$win/wineprefix" WINEDEBUG=-all
end_session() { wineserver -k >/dev/null 2>&1 || true; wineserver -w >/dev/null 2>&1 || true; }
trap end_session EXIT
# One session for the stage, started with its output discarded: wine's helper processes
# would otherwise hold the test runner's output open.
wineboot -i </dev/null >/dev/null 2>&1 || true
wineserver -p 600 </dev/null >/dev/null 2>&1 || true

status=0
(cd "$win" && ctest --output-on-failure --timeout 300) || status=1
python3 "$root/tests/win32/headless_e2e.py" "$win/src/drvlarna.exe" "$linux/tools/msgserver/msgserver" || status=1
python3 "$root/tests/win32/window_e2e.py" "$win/src/drvlarna.exe" "$win/tests/win32/window_probe.exe" \
  "$linux/tools/msgserver/msgserver" || status=1
end_session
echo "windows stage: $(( $(date +%s) - began )) s"
exit $status
