#!/usr/bin/env bash
# Times `qd4tool make --threads 1` against `make --threads 2` on the same
# trees, in pairs, and checks that both write the same bytes: each step of
# the benchmark's chain (the generated game tree at the build before a patch
# and at its build, from bench/qd4bench_gen) and, when apt can fetch them,
# the oldest and the newest version of real Debian packages (as
# bench/releases.sh unpacks them). Prints per tree the times, the ratio
# --threads 2 / --threads 1 (median [min-max] of the pairs; goal <= 0.60),
# the CPU time (user + system) of both, steadier than the wall time on a busy
# machine, and the peak resident set of both. Patches are made with their
# manifests.
#
#   bench/make.sh [--size full|tiny] [--runs N] [--seed N] [--dir DIR]
#                 [--steps "16 17 18 19"] [--releases "postgresql-15 firefox-esr"]
#                 [--release-dir DIR] [--tool QD4TOOL] [--gen QD4BENCH_GEN]
#
# Without --tool and --gen it builds both (RelWithDebInfo) into build-bench/.
# The generated data lies in DIR (default build-bench/make-SIZE), the
# packages in build-bench/releases (shared with releases.sh); --releases ""
# leaves the packages out. Exits 1 when the two patches of a pair differ.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
size=full
runs=3
seed=20240601
dir=""
tool=""
gen=""
steps="16 17 18 19"
releases="postgresql-15 firefox-esr"
release_dir=""
while [ $# -gt 0 ]; do
  case "$1" in
    --size) size=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --tool) tool=$2; shift 2 ;;
    --gen) gen=$2; shift 2 ;;
    --steps) steps=$2; shift 2 ;;
    --releases) releases=$2; shift 2 ;;
    --release-dir) release_dir=$2; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "make.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
case "$size" in full|tiny) ;; *) echo "make.sh: --size is full or tiny" >&2; exit 2 ;; esac

. "$root/bench/common.sh"
build_bench_tools "$root"
tool=$(absolute_path "$tool")
dir=$(made_dir "${dir:-$root/build-bench/make-$size}")
release_dir=${release_dir:-$root/build-bench/releases}
mkdir -p "$release_dir"

stamp="$size $seed"
if [ "$(cat "$dir/stamp" 2>/dev/null)" != "$stamp" ]; then
  echo "generating the $size chain (seed $seed) in $dir" >&2
  rm -f "$dir/stamp"
  rm -rf "$dir"/at-*
  "$gen" --out "$dir" --size "$size" --seed "$seed" >&2
  echo "$stamp" >"$dir/stamp"
fi

work=$dir/work
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

# Makes the patch of OLD $2 to NEW $3 with $1 threads into $work/t$1.qd4;
# sets t (wall seconds), c (CPU seconds) and m (peak resident KiB).
make_once() {
  local n=$1 old=$2 new=$3 start end
  mkdir -p "$work"
  start=$EPOCHREALTIME
  /usr/bin/time -f '%M %U %S' -o "$work/rss" "$tool" make --threads "$n" "$old" "$new" 16 -o "$work/t$n.qd4" \
    >/dev/null 2>"$work/make.err" || { echo "make.sh: make --threads $n failed:" >&2; cat "$work/make.err" >&2; exit 1; }
  end=$EPOCHREALTIME
  t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')
  read -r m c <<<"$(tail -n 1 "$work/rss" | awk '{ print $1, $2 + $3 }')"
}

# Times the pairs on OLD $2 and NEW $3 and prints the row labelled $1.
time_pairs() {
  local label=$1 old=$2 new=$3 r t1s="" t2s="" c1s="" c2s="" ratios="" m1=0 m2=0 same=identical
  for ((r = 1; r <= runs; r++)); do
    make_once 1 "$old" "$new"
    local t1=$t c1=$c
    m1=$((m > m1 ? m : m1))
    make_once 2 "$old" "$new"
    m2=$((m > m2 ? m : m2))
    cmp -s "$work/t1.qd4" "$work/t2.qd4" || same=DIFFER
    t1s+="$t1 " t2s+="$t " c1s+="$c1 " c2s+="$c " ratios+="$(awk -v a="$t" -v b="$t1" 'BEGIN { print a / b }') "
  done
  local size t1m t2m c1m c2m rm rmin rmax goal=ok
  size=$(stat -c %s "$work/t1.qd4")
  read -r t1m _ _ <<<"$(stats "$t1s")"
  read -r t2m _ _ <<<"$(stats "$t2s")"
  read -r c1m _ _ <<<"$(stats "$c1s")"
  read -r c2m _ _ <<<"$(stats "$c2s")"
  read -r rm rmin rmax <<<"$(stats "$ratios")"
  awk -v r="$rm" 'BEGIN { exit !(r > 0.60) }' && goal=OVER
  printf '%-26s %9.1f %9.1f %9.2f %9.2f %6.2f [%.2f-%.2f] %-4s %8.2f %8.2f %8.1f %8.1f  %s\n' "$label" \
    "$(du -sb "$new" | awk '{ print $1 / 1048576 }')" "$(awk -v s="$size" 'BEGIN { print s / 1048576 }')" \
    "$t1m" "$t2m" "$rm" "$rmin" "$rmax" "$goal" "$c1m" "$c2m" "$(awk -v k="$m1" 'BEGIN { print k / 1024 }')" \
    "$(awk -v k="$m2" 'BEGIN { print k / 1024 }')" "$same"
  [ "$same" = identical ]
}

{
  echo "qd4tool make --threads 2 against --threads 1: $size chain (seed $seed) and real releases, $runs runs," \
    "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-26s %9s %9s %9s %9s %19s %-4s %8s %8s %8s %8s  %s\n' trees "new MiB" "patch MiB" "-t1 s" "-t2 s" \
    "-t2/-t1 [min-max]" goal "cpu-t1" "cpu-t2" "peak-t1" "peak-t2" bytes
  status=0
  for b in $steps; do
    tree_at $((b - 1)) "$dir/patches"
    tree_at "$b" "$dir/patches"
    time_pairs "chain 2.0.$((b - 1)) -> 2.0.$b" "$dir/at-$((b - 1))" "$dir/at-$b" || status=1
  done
  for pkg in $releases; do
    if ! fetch_release "$pkg" "$release_dir"; then
      echo "$pkg: apt cannot fetch two versions; left out"
      continue
    fi
    time_pairs "$pkg" "$release_dir/$pkg/old" "$release_dir/$pkg/new" || status=1
  done
  exit $status
} | tee "$dir/results.txt"
exit "${PIPESTATUS[0]}"
