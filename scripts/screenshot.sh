#!/usr/bin/env bash
# Renders the main dialog, after choosing a demo game directory with patches
# 2.0.16 and 2.0.17 at hand, to docs/dialog.png (or the file given), on Qt's
# offscreen platform: no display needed. Builds into build/ (or $QD4_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QD4_BUILD_DIR:-$root/build}
out=$(realpath -m "${1:-$root/docs/dialog.png}")

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target qd4_screenshot

# A fixed place, so that the path in the picture stays the same run to run.
demo=/tmp/qd4patch-screenshot
rm -rf "$demo"
trap 'rm -rf "$demo"' EXIT
mkdir -p "$demo/Quellmar" "$(dirname "$out")"
printf '[Setting]\nVersion=2.0.15\n' >"$demo/Quellmar/update.ini"
# Only their presence counts for the dialog's patch information.
touch "$demo/patch2.0.16.qd4" "$demo/patch2.0.17.qd4"

cd "$demo"
QT_QPA_PLATFORM=offscreen "$build/ui/qd4_screenshot" "$out" "$demo/Quellmar"
echo "screenshot: $out" >&2
