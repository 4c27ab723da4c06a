#!/usr/bin/env bash
# What checking a manifest costs: times `qd4tool apply` of each patch of the
# benchmark's chain made with manifests against the same patch with its
# manifest block cut off (the body is byte-identical), in turn, each on a
# fresh copy of the game tree, and prints the ratios with/without of wall
# time and of CPU time (user + system) per patch, median [min-max] of the
# paired runs; on a busy machine the CPU time is the steadier. "chain" times
# the four patches applied in one run from 2.0.15, as a player applies them.
# The goal is a ratio within 1.05.
#
#   bench/manifest.sh [--size full|tiny] [--runs N] [--seed N] [--dir DIR]
#                     [--patches "16 17 18 19 chain"] [--threads N]
#                     [--tool QD4TOOL] [--gen QD4BENCH_GEN]
#
# Without --tool and --gen it builds both (RelWithDebInfo) into build-bench/.
# The data lies in DIR (default build-bench/manifest-SIZE).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
size=full
runs=5
seed=20240601
dir=""
tool=""
gen=""
only="16 17 18 19 chain"
threads=2
while [ $# -gt 0 ]; do
  case "$1" in
    --size) size=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --tool) tool=$2; shift 2 ;;
    --gen) gen=$2; shift 2 ;;
    --patches) only=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) echo "manifest.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
case "$size" in full|tiny) ;; *) echo "manifest.sh: --size is full or tiny" >&2; exit 2 ;; esac

. "$root/bench/common.sh"
build_bench_tools "$root"
tool=$(absolute_path "$tool")
dir=$(made_dir "${dir:-$root/build-bench/manifest-$size}")

stamp="$size $seed"
if [ "$(cat "$dir/stamp" 2>/dev/null)" != "$stamp" ]; then
  echo "generating the $size chain (seed $seed) with manifests in $dir" >&2
  rm -f "$dir/stamp"
  rm -rf "$dir/plain"
  "$gen" --out "$dir" --size "$size" --seed "$seed" --manifest >&2
  # The block ends the file: its last 12 bytes are its payload's length and
  # the magic; the whole block is 16 + n + 32 + 12 bytes.
  mkdir -p "$dir/plain"
  for b in 16 17 18 19; do
    p=$dir/patches/patch2.0.$b.qd4
    n=$(tail -c 12 "$p" | head -c 4 | od -An -tu4 | tr -d ' ')
    head -c $(($(stat -c %s "$p") - 16 - n - 32 - 12)) "$p" >"$dir/plain/patch2.0.$b.qd4"
  done
  echo "$stamp" >"$dir/stamp"
fi

work=$dir/work
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

# Applies $dir/$3/patch2.0.$1.qd4 up to patch2.0.$2.qd4, in one run, to a
# fresh tree at the build before $1; sets t (wall seconds) and c (CPU
# seconds).
apply_once() {
  local first=$1 last=$2 from=$3 b start end
  rm -rf "$work"
  mkdir -p "$work/wd"
  cp -a "$dir/at-$((first - 1))" "$work/game"
  printf '[Setting]\r\nVersion=2.0.%d\r\n' $((first - 1)) >"$work/game/update.ini"
  for ((b = first; b <= last; b++)); do
    ln "$dir/$from/patch2.0.$b.qd4" "$work/wd/"
  done
  sync
  start=$EPOCHREALTIME
  (cd "$work/wd" && /usr/bin/time -f '%U %S' -o "$work/cpu" "$tool" apply --threads "$threads" "$work/game" \
    >/dev/null 2>"$work/apply.err") || { echo "manifest.sh: apply of $first-$last ($from) failed:" >&2; cat "$work/apply.err" >&2; exit 1; }
  end=$EPOCHREALTIME
  t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')
  c=$(tail -n 1 "$work/cpu" | awk '{ print $1 + $2 }')
}


{
  echo "qd4tool apply --threads $threads with a manifest against without: $size chain, seed $seed, $runs runs"
  printf '%-12s %10s %10s %22s %10s %10s %22s\n' patch "plain s" "manifest s" "wall ratio [min-max]" \
    "plain cpu" "mf cpu" "cpu ratio [min-max]"
  for b in $only; do
    # "chain": the four patches in one run, as a player applies them.
    if [ "$b" = chain ]; then first=16 last=19 label="chain 16-19"; else first=$b last=$b label=patch2.0.$b; fi
    tree_at $((first - 1)) "$dir/plain"
    plain="" with="" ratio="" cplain="" cwith="" cratio=""
    for ((r = 1; r <= runs; r++)); do
      apply_once "$first" "$last" plain
      tp=$t cp=$c
      apply_once "$first" "$last" patches
      plain+="$tp " with+="$t " cplain+="$cp " cwith+="$c "
      ratio+="$(awk -v a="$t" -v p="$tp" 'BEGIN { print a / p }') "
      cratio+="$(awk -v a="$c" -v p="$cp" 'BEGIN { print (p > 0 ? a / p : 1) }') "
    done
    read -r pm _ _ <<<"$(stats "$plain")"
    read -r wm _ _ <<<"$(stats "$with")"
    read -r rm rmin rmax <<<"$(stats "$ratio")"
    read -r cpm _ _ <<<"$(stats "$cplain")"
    read -r cwm _ _ <<<"$(stats "$cwith")"
    read -r crm crmin crmax <<<"$(stats "$cratio")"
    printf '%-12s %10.3f %10.3f %8.3f [%.3f-%.3f] %10.3f %10.3f %8.3f [%.3f-%.3f]\n' "$label" "$pm" "$wm" \
      "$rm" "$rmin" "$rmax" "$cpm" "$cwm" "$crm" "$crmin" "$crmax"
  done
} | tee "$dir/results.txt"
