#!/usr/bin/env bash
# Installs what is missing, checks that every include points down the rooms' arrows, builds,
# and runs every test: the normal build (with the simulation's seeds and the end-to-end tests),
# the Windows edition cross-built and run under wine, the Debian packages, the
# AddressSanitizer/UndefinedBehaviorSanitizer build, the ThreadSanitizer build (core only,
# tests labelled `threads`), then the fuzzers. Prints each stage's time and the total.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

all_began=$(date +%s)
stage() {
  local name="$1"; shift
  local began; began=$(date +%s)
  echo "=== stage: $name"
  "$@"
  echo "=== stage: $name took $(( $(date +%s) - began )) s (total $(( $(date +%s) - all_began )) s)"
}

stage setup bash scripts/setup.sh
stage includes python3 scripts/check_includes.py "$root"

stage "normal build" bash scripts/build.sh build
stage "normal tests" bash -c 'cd build && ctest --output-on-failure --timeout 300 -j2'

stage windows bash scripts/test-windows.sh build-win build

# The Debian packages: their Release build, lintian, what they hold, the install layout;
# then the README's commands and paths against those packages (and the demo for 20 s).
stage packages bash -c 'bash tests/packaging/package_test.sh build && python3 tests/readme/readme_test.py'

stage "asan build" bash scripts/build.sh build-asan -DDRV_SANITIZE=ON
# End-to-end tests run in the normal build only.
stage "asan tests" bash -c 'cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest -LE e2e --output-on-failure --timeout 600 -j2'

# Qt is not instrumented, so it stays out of this build.
stage "tsan build" bash scripts/build.sh build-tsan -DDRV_TSAN=ON -DDRV_BUILD_QT=OFF
stage "tsan tests" bash -c 'cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
   ctest -L threads --output-on-failure --timeout 600 -j2'

stage fuzz bash scripts/fuzz.sh 30
echo "=== all stages passed in $(( $(date +%s) - all_began )) s"
