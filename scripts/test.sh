#!/usr/bin/env bash
# Installs what is missing, then runs every test:
#   1. the test suite, built with warnings as errors (build/);
#   2. the Debian package: built, checked with lintian, installed, tried and
#      removed (build-package/; as root only, see scripts/package-check.sh);
#   3. the patch fuzzer for 60 seconds, when clang is there (build-fuzz/);
#   4. the test suite again under AddressSanitizer and UndefinedBehaviorSanitizer
#      (build-sanitize/).
# --quick runs only the first. Fails when any test fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QD4_BUILD_DIR:-$root/build}
quick=no
[ "${1:-}" = "--quick" ] && quick=yes
jobs=$(nproc)

echo "== tests"
QD4_BUILD_DIR=$build "$root/scripts/build.sh" -DQD4_WERROR=ON
ctest --test-dir "$build" --output-on-failure -j"$jobs"
[ "$quick" = yes ] && exit 0

echo "== the Debian package"
"$root/scripts/package-check.sh"

echo "== fuzzing"
"$root/scripts/fuzz.sh" 60

echo "== tests under the address and undefined-behaviour sanitizers"
QD4_BUILD_DIR=$build-sanitize "$root/scripts/build.sh" -DQD4_WERROR=ON -DQD4_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
ctest --test-dir "$build-sanitize" --output-on-failure -j"$jobs" -LE bench-smoke
