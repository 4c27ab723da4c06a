#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QD4_BUILD_DIR:-$root/build}
QD4_BUILD_DIR=$build "$root/scripts/build.sh" -DQD4_WERROR=ON
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
