#!/usr/bin/env bash
# Times `qd4tool apply` on a realistic chain of three patches against
# `bzip2 -dc` of the same compressed bodies, and its peak memory against the
# chain's largest record. Prints one table.
#
#   bench/run.sh [--size full|tiny] [--runs N] [--seed N] [--dir DIR]
#                [--tool QD4TOOL] [--gen QD4BENCH_GEN]
#
# Without --tool and --gen it builds both (RelWithDebInfo, as shipped) into
# build-bench/. The data lies in DIR (default build-bench/data-SIZE) and is
# made again only when the size or seed changes. Each timed apply gets a fresh
# copy of the game tree at the build before its patch and a working directory
# holding that patch alone, so each patch is timed on its own.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
size=full
runs=""
seed=20240601
dir=""
tool=""
gen=""
while [ $# -gt 0 ]; do
  case "$1" in
    --size) size=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --tool) tool=$2; shift 2 ;;
    --gen) gen=$2; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
case "$size" in full|tiny) ;; *) echo "run.sh: --size is full or tiny" >&2; exit 2 ;; esac
[ -n "$runs" ] || { [ "$size" = full ] && runs=5 || runs=3; }

if [ -z "$tool" ] || [ -z "$gen" ]; then
  build=$root/build-bench
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQD4_BUILD_UI=OFF \
    -DQD4_BUILD_TESTS=OFF >/dev/null
  ninja -C "$build" qd4tool qd4bench_gen >/dev/null
  tool=${tool:-$build/tools/qd4tool}
  gen=${gen:-$build/bench/qd4bench_gen}
fi
for prog in "$tool" "$gen" bzip2 /usr/bin/time; do
  command -v "$prog" >/dev/null || { echo "run.sh: missing $prog" >&2; exit 1; }
done
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")
dir=${dir:-$root/build-bench/data-$size}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

stamp="$size $seed"
if [ "$(cat "$dir/stamp" 2>/dev/null)" != "$stamp" ]; then
  echo "generating the $size chain (seed $seed) in $dir" >&2
  rm -f "$dir/stamp"
  "$gen" --out "$dir" --size "$size" --seed "$seed" >&2
  for b in 16 17 18; do
    tail -c +13 "$dir/patches/patch2.0.$b.qd4" >"$dir/body-$b.bz2"
  done
  echo "$stamp" >"$dir/stamp"
fi

work=$dir/work
game=$work/game
wd=$work/wd
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

# A fresh game tree at build $1, and a working directory holding the patches
# that follow in $2...
prepare() {
  local build=$1; shift
  rm -rf "$work"
  mkdir -p "$wd"
  cp -a "$dir/game" "$game"
  printf '[Setting]\r\nVersion=2.0.%d\r\n' "$build" >"$game/update.ini"
  local b
  for b in "$@"; do ln "$dir/patches/patch2.0.$b.qd4" "$wd/"; done
  sync
}

# Runs a command in directory $1; sets rc, t (wall seconds), c (user + system
# CPU seconds) and m (peak resident KiB).
measure() {
  local in=$1 start end; shift
  start=$EPOCHREALTIME
  rc=0
  (cd "$in" && /usr/bin/time -f '%M %U %S' -o "$work/rss" "$@") || rc=$?
  end=$EPOCHREALTIME
  t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')
  read -r m c <<<"$(tail -n 1 "$work/rss" | awk '{ print $1, $2 + $3 }')"
}

apply_or_die() {
  measure "$wd" "$tool" apply "$game" >/dev/null 2>"$work/apply.err"
  if [ "$rc" -ne 0 ]; then
    echo "run.sh: qd4tool apply failed ($*):" >&2
    cat "$work/apply.err" >&2
    exit 1
  fi
}

# The whole chain once, checked against what the generator says it makes.
prepare 15 16 17 18
apply_or_die "the whole chain"
"$gen" --verify "$game" --size "$size" --seed "$seed" >&2

# Each apply runs right after the decompression it is compared with, so
# that a change in the machine's load falls on both; the ratio is taken per
# pair, and its median reported.
declare -A tz ta rw rc_ ma
for ((r = 1; r <= runs; r++)); do
  for b in 16 17 18; do
    prepare $((b - 1)) "$b"
    measure "$dir" bzip2 -dc "$dir/body-$b.bz2" >/dev/null
    [ "$rc" -eq 0 ] || { echo "run.sh: bzip2 -dc failed on body $b" >&2; exit 1; }
    zt=$t zc=$c
    apply_or_die "patch $b, run $r"
    tz[$b]+="$zt "
    ta[$b]+="$t "
    rw[$b]+="$(awk -v a="$t" -v z="$zt" 'BEGIN { print a / z }') "
    rc_[$b]+="$(awk -v a="$c" -v z="$zc" 'BEGIN { print (z > 0 ? a / z : 0) }') "
    ma[$b]+="$m "
  done
done

# "median min max" of a list of numbers.
stats() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 }
  END { med = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print med, v[1], v[NR] }'; }

{
  echo "qd4tool apply vs bzip2 -dc of the same body: $size chain, seed $seed, $runs runs, median [min-max]"
  printf '%-15s %-10s %5s %6s %21s %21s %19s %19s %5s %6s %6s %5s\n' \
    patch kind recs "MiB" "bzip2 -dc s" "apply s" "wall ratio" "cpu ratio" goal "peak" "bound" mem
  tail -n +2 "$dir/manifest.tsv" | while IFS=$'\t' read -r b kind records largest body; do
    read -r zmed zmin zmax <<<"$(stats "${tz[$b]}")"
    read -r amed amin amax <<<"$(stats "${ta[$b]}")"
    read -r wmed wmin wmax <<<"$(stats "${rw[$b]}")"
    read -r cmed cmin cmax <<<"$(stats "${rc_[$b]}")"
    read -r _ _ peak <<<"$(stats "${ma[$b]}")"
    awk -v b="$b" -v kind="$kind" -v records="$records" -v largest="$largest" -v body="$body" \
      -v zmed="$zmed" -v zmin="$zmin" -v zmax="$zmax" -v amed="$amed" -v amin="$amin" -v amax="$amax" \
      -v wmed="$wmed" -v wmin="$wmin" -v wmax="$wmax" -v cmed="$cmed" -v cmin="$cmin" -v cmax="$cmax" \
      -v peak="$peak" 'BEGIN {
        mib = 1048576
        goal = kind == "MODI" ? 1.10 : 1.05
        bound = largest / mib + 16
        printf "%-15s %-10s %5d %6.1f %6.2f [%5.2f-%5.2f] %6.2f [%5.2f-%5.2f] %5.2f [%4.2f-%4.2f] %5.2f [%4.2f-%4.2f] %5.2f %6.1f %6.1f %5s\n",
          "patch2.0." b, kind, records, body / mib, zmed, zmin, zmax, amed, amin, amax,
          wmed, wmin, wmax, cmed, cmin, cmax, goal, peak / 1024, bound, (peak / 1024 <= bound ? "ok" : "OVER")
      }'
  done
  echo "MiB: the decompressed body. Ratios are apply / bzip2 -dc per pair of runs; cpu = user + system time."
  echo "peak: the largest resident set of qd4tool apply in MiB; bound: the largest record + 16 MiB."
} | tee "$dir/results.txt"
