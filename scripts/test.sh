#!/usr/bin/env bash
# Installs what is missing, then runs every test:
#   1. the test suite, built with warnings as errors (build/);
#   2. the Debian package: built, checked with lintian, installed, tried and
#      removed (build-package/; as root only, see scripts/package-check.sh);
#   3. the patch fuzzer and the block fuzzer for 60 seconds each, when clang
#      is there (build-fuzz/);
#   4. the test suite again under AddressSanitizer and UndefinedBehaviorSanitizer
#      (build-sanitize/);
#   5. the tests of the threaded update run, of the transaction (files synced
#      and removed on other threads, with faults and power cuts) and of the
#      manifest checks' threads under ThreadSanitizer (build-tsan/).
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

echo "== the threaded tests under ThreadSanitizer"
cmake -S "$root" -B "$build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQD4_WERROR=ON -DQD4_TSAN=ON >/dev/null
cmake --build "$build-tsan" --target UpdateDlg_test UpdateRun_test Manifest_test PatchTransaction_test \
  PowerCut_test FaultInjection_test
# Qt, not built with ThreadSanitizer, converts window images of more than
# 2 x 65536 pixels on a thread pool of its own, handing the work over through
# futexes that the sanitizer cannot see. At half scale the dialog's backing
# store stays below that, Qt starts no thread of its own, and every thread
# the sanitizer watches is the run's. No suppressions are needed. The
# UpdateAppTest cases are not threaded (the folder picker brings Qt's own
# file-information thread), so only the dialog's cases run here.
QT_QPA_PLATFORM=offscreen QT_SCALE_FACTOR=0.5 TSAN_OPTIONS="halt_on_error=1" \
  "$build-tsan/tests/UpdateDlg_test" --gtest_filter='-UpdateAppTest.*'
TSAN_OPTIONS="halt_on_error=1" "$build-tsan/tests/UpdateRun_test"
# Files are synced on other threads while the patch goes on, and the commit
# removes the files it kept from several threads at once, under the
# fault-injecting calls and the power-cut model too.
for t in PatchTransaction_test PowerCut_test FaultInjection_test; do
  TSAN_OPTIONS="halt_on_error=1" "$build-tsan/tests/$t"
done
# The checks against a manifest hash files on threads of their own.
TSAN_OPTIONS="halt_on_error=1" "$build-tsan/tests/Manifest_test" --gtest_filter='ManifestChecks.*:ManifestTest.AStop*'
