#!/usr/bin/env bash
# Installs what is missing, builds, and starts QD4Patch.
#
#   scripts/run.sh              makes the demo (build/demo) and starts the
#                               program there: choose build/demo/game, press 更新
#   scripts/run.sh PATCH_DIR    starts the program in PATCH_DIR, the folder that
#                               holds your patch2.0.N.qd4 files
#
# Without a display it says so and shows the same with qd4tool instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QD4_BUILD_DIR:-$root/build}
QD4_BUILD_DIR=$build "$root/scripts/build.sh"

if [ $# -ge 1 ]; then
  workdir=$(realpath "$1")
  game=""
else
  "$root/scripts/make-demo.sh" "$build"
  workdir=$build/demo
  game=$workdir/game
fi

cd "$workdir"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "Starting QD4Patch in $workdir${game:+ (choose the game directory $game)}"
  exec "$build/ui/QD4Patch"
fi

echo "No display (neither DISPLAY nor WAYLAND_DISPLAY is set): the dialog cannot be shown here."
if [ -z "$game" ]; then
  echo "Use: cd $workdir && $build/tools/qd4tool status GAME_DIR   (then: apply GAME_DIR)"
  exit 1
fi
echo "The same with qd4tool, in $workdir:"
echo "\$ qd4tool status game"
"$build/tools/qd4tool" status game
echo "\$ qd4tool apply game"
"$build/tools/qd4tool" apply game </dev/null
echo "\$ qd4tool status game"
"$build/tools/qd4tool" status game
