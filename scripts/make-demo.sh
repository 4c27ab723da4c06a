#!/usr/bin/env bash
# Creates the demo in BUILD_DIR/demo (BUILD_DIR defaults to build/, or
# $QD4_BUILD_DIR), from scratch every time:
#
#   demo/game/              a small installation at version 2.0.15
#   demo/patch2.0.16.qd4    the chain of patches that takes it to 2.0.18,
#   demo/patch2.0.17.qd4    made with qd4tool make from the trees in
#   demo/patch2.0.18.qd4    demo/builds/
#   demo/builds/2.0.1N/     the installation as each build should leave it
#
# demo/ is the working directory to start QD4Patch or qd4tool in: that is
# where the program looks for patches. The chain is checked on a scratch copy
# before the script ends.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-${QD4_BUILD_DIR:-$root/build}}")
qd4tool=$build/tools/qd4tool
if [ ! -x "$qd4tool" ]; then
  echo "make-demo: $qd4tool is missing; building it" >&2
  QD4_BUILD_DIR=$build "$root/scripts/build.sh" >&2
fi

demo=$build/demo
rm -rf -- "$demo"
mkdir -p "$demo/builds"

# Content made from counters, so that every run makes the same bytes.
lines() { # PREFIX COUNT
  seq -f "$1 %06g" 1 "$2"
}

version_ini() { # BUILD
  printf '[Setting]\r\nVersion=2.0.%s\r\n' "$1"
}

overwrite() { # FILE OFFSET TEXT: replaces bytes in place
  printf '%s' "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# 2.0.15, the installed build.
b=$demo/builds/2.0.15
mkdir -p "$b/data/maps" "$b/sound/music"
version_ini 15 >"$b/update.ini"
lines 'QUELLMAR CODE SEGMENT' 12000 >"$b/Quellmar.exe"
printf '[Display]\nWidth=1024\nHeight=768\n' >"$b/data/config.ini"
lines 'town tile' 3000 >"$b/data/maps/town.map"
lines '新手村 地块' 2000 >"$b/data/maps/新手村.map"
lines 'theme sample' 8000 >"$b/sound/music/theme.ogg"
printf '欢迎来到 Quellmar。\n' >"$b/说明.txt"

# 2.0.16: a few bytes of the program, a setting, a new map.
cp -r "$demo/builds/2.0.15" "$demo/builds/2.0.16"
b=$demo/builds/2.0.16
version_ini 16 >"$b/update.ini"
overwrite "$b/Quellmar.exe" 4096 'QUELLMAR CODE SEGMENT 000999'
overwrite "$b/Quellmar.exe" 200000 'FIXED'
printf '[Display]\nWidth=1280\nHeight=800\n' >"$b/data/config.ini"
lines '雪山 地块' 1500 >"$b/data/maps/雪山.map"

# 2.0.17: an event in new nested folders; the music grows.
cp -r "$demo/builds/2.0.16" "$demo/builds/2.0.17"
b=$demo/builds/2.0.17
version_ini 17 >"$b/update.ini"
mkdir -p "$b/活动/春节"
printf '春节活动：每日登录领取红包。\n' >"$b/活动/春节/活动说明.txt"
lines 'lantern sprite' 500 >"$b/活动/春节/灯笼.dat"
lines 'theme coda' 1000 >>"$b/sound/music/theme.ogg"

# 2.0.18: a map cut short, another one redrawn whole, the readme rewritten.
cp -r "$demo/builds/2.0.17" "$demo/builds/2.0.18"
b=$demo/builds/2.0.18
version_ini 18 >"$b/update.ini"
truncate -s 30000 "$b/data/maps/town.map"
lines '新手村 新地块' 2000 >"$b/data/maps/新手村.map"
printf '欢迎来到 Quellmar。\n版本 2.0.18：春节活动上线。\n' >"$b/说明.txt"

cp -r "$demo/builds/2.0.15" "$demo/game"

for n in 16 17 18; do
  (cd "$demo" && "$qd4tool" make "builds/2.0.$((n - 1))" "builds/2.0.$n" "$n" -o "patch2.0.$n.qd4")
done

# The chain must bring a copy of the installation to 2.0.18 exactly.
scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT
cp -r "$demo/game" "$scratch/game"
if ! (cd "$demo" && "$qd4tool" apply "$scratch/game" >"$scratch/apply.log" 2>&1) ||
  ! diff -r "$scratch/game" "$demo/builds/2.0.18" >/dev/null; then
  cat "$scratch/apply.log" >&2
  echo "make-demo: the demo chain does not bring a copy of the game to 2.0.18" >&2
  exit 1
fi

cat <<EOF
The demo is ready in $demo:
  game directory  $demo/game (version 2.0.15)
  patches         patch2.0.16.qd4 to patch2.0.18.qd4, in $demo
Start the program with $demo as its working directory and choose the game
directory; it shows "发现补丁 2.0.16 到 2.0.18 ". Or, without a display:
  cd $demo && $qd4tool status game && $qd4tool apply game
EOF
