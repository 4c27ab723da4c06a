#!/usr/bin/env bash
# Times `qd4tool apply` on a realistic chain of four patches against
# `bzip2 -dc` of the same compressed bodies, with the body decoded by 1, 2
# and all threads (one per core, at most 8), beside `lbzip2 -dc` with as many
# threads and apply's time against lbzip2's on two threads, its peak memory
# per thread count, and the share of its time spent
# in the syncs that make the patch durable (`strace -T` of one more apply).
# Then a small patch's apply on a quiet file system against the same right
# after DIRTY MiB of unrelated data were written to that file system and not
# yet synced (default 1536, 16 at the tiny size). Prints one table.
#
#   bench/run.sh [--size full|tiny] [--runs N] [--seed N] [--dir DIR]
#                [--patches "16 17 18 19"] [--tool QD4TOOL] [--gen QD4BENCH_GEN]
#                [--dirty MIB]
#                [--manifest]
#
# Without --tool and --gen it builds both (RelWithDebInfo, as shipped) into
# build-bench/. The data lies in DIR (default build-bench/data-SIZE) and is
# made again only when the size or seed changes. Each timed apply gets a fresh
# copy of the game tree at the build before its patch and a working directory
# holding that patch alone, so each patch is timed on its own. With
# --manifest every patch carries a manifest, which apply then checks.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
size=full
runs=""
seed=20240601
dir=""
tool=""
gen=""
only="16 17 18 19"
dirty=""
manifest=""
while [ $# -gt 0 ]; do
  case "$1" in
    --size) size=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --tool) tool=$2; shift 2 ;;
    --gen) gen=$2; shift 2 ;;
    --patches) only=$2; shift 2 ;;
    --dirty) dirty=$2; shift 2 ;;
    --manifest) manifest=--manifest; shift ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
case "$size" in full|tiny) ;; *) echo "run.sh: --size is full or tiny" >&2; exit 2 ;; esac
[ -n "$runs" ] || { [ "$size" = full ] && runs=5 || runs=3; }
[ -n "$dirty" ] || { [ "$size" = full ] && dirty=1536 || dirty=16; }

. "$root/bench/common.sh"
build_bench_tools "$root"
# lbzip2 is the second yardstick; the set-up installs it when it can.
if ! command -v lbzip2 >/dev/null && [ "$(id -u)" = 0 ]; then
  apt-get install -y -qq lbzip2 >/dev/null 2>&1 || true
fi
cores=$(nproc)
all=$((cores < 8 ? cores : 8))
threads="1 2"
[ "$all" -gt 2 ] && threads="$threads $all"
lbz=""
command -v lbzip2 >/dev/null && lbz=yes
for prog in "$tool" "$gen" bzip2 /usr/bin/time; do
  command -v "$prog" >/dev/null || { echo "run.sh: missing $prog" >&2; exit 1; }
done
tool=$(absolute_path "$tool")
dir=$(made_dir "${dir:-$root/build-bench/data-$size}")

stamp="$size $seed${manifest:+ manifest}"
if [ "$(cat "$dir/stamp" 2>/dev/null)" != "$stamp" ]; then
  echo "generating the $size chain (seed $seed) in $dir" >&2
  rm -f "$dir/stamp"
  "$gen" --out "$dir" --size "$size" --seed "$seed" $manifest >&2
  for b in 16 17 18 19; do
    tail -c +13 "$dir/patches/patch2.0.$b.qd4" >"$dir/body-$b.bz2"
  done
  echo "$stamp" >"$dir/stamp"
fi

# The large ADDF patch's goal against lbzip2 -n2: at par on a memory file
# system, within 10 % on a disk, where the commit also waits for the disk.
fs_kind=$(stat -f -c %T "$dir")
case "$fs_kind" in
  tmpfs|ramfs) lbz_goal=1.00 fs_where="a memory file system" ;;
  *) lbz_goal=1.10 fs_where="disk ($fs_kind)" ;;
esac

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

# apply_or_die THREADS WHAT
apply_or_die() {
  local n=$1; shift
  measure "$wd" "$tool" apply --threads "$n" "$game" >/dev/null 2>"$work/apply.err"
  if [ "$rc" -ne 0 ]; then
    echo "run.sh: qd4tool apply failed ($*):" >&2
    cat "$work/apply.err" >&2
    exit 1
  fi
}

# The whole chain once, checked against what the generator says it makes.
prepare 15 16 17 18 19
apply_or_die "$all" "the whole chain"
chain_peak=$m
"$gen" --verify "$game" --size "$size" --seed "$seed" >&2

# Each apply runs right after the decompression it is compared with, so
# that a change in the machine's load falls on both; the ratio is taken per
# pair, and its median reported.
declare -A tz rw ma ml sy al last
st=""
command -v strace >/dev/null && st=yes
for ((r = 1; r <= runs; r++)); do
  for b in $only; do
    for n in $threads; do
      prepare $((b - 1)) "$b"
      measure "$dir" bzip2 -dcq "$dir/body-$b.bz2" >/dev/null
      [ "$rc" -eq 0 ] || { echo "run.sh: bzip2 -dc failed on body $b" >&2; exit 1; }
      zt=$t
      apply_or_die "$n" "patch $b, $n threads, run $r"
      tz[$b]+="$zt "
      last[$n]=$(awk -v a="$t" -v z="$zt" 'BEGIN { print a / z }')
      rw[$b,$n]+="${last[$n]} "
      ma[$b,$n]+="$m "
    done
    if [ "$r" -eq 1 ] && [ -n "$st" ]; then
      # The syncs' share of one more apply's time, apart from the timed ones.
      prepare $((b - 1)) "$b"
      measure "$wd" strace -f -qq --seccomp-bpf -T -e trace=fsync,fdatasync -o "$work/syncs" \
        "$tool" apply --threads "$all" "$game" >/dev/null 2>&1
      sy[$b]=$(awk -v t="$t" -F'<' '{ s += $NF + 0 } END { printf "%.0f", 100 * s / t }' "$work/syncs")
    fi
    if [ -n "$lbz" ]; then
      for n in $(echo "2 $all" | tr ' ' '\n' | sort -un); do
        measure "$dir" bzip2 -dcq "$dir/body-$b.bz2" >/dev/null
        zt=$t
        measure "$dir" lbzip2 -dc -n"$n" "$dir/body-$b.bz2" >/dev/null
        lr=$(awk -v a="$t" -v z="$zt" 'BEGIN { print a / z }')
        ml[$b,$n]+="$lr "
        # apply / lbzip2 on two threads, each against its own bzip2 -dc of
        # the same run.
        if [ "$n" = 2 ]; then
          al[$b]+="$(awk -v a="${last[2]}" -v l="$lr" 'BEGIN { print a / l }') "
        fi
      done
    fi
  done
done

# A small patch (a few hundred bytes), applied on a quiet file system and
# right after unrelated data were written to the same file system and left
# for the kernel to write back: the patch's syncs must not wait for them.
small=$dir/small
if [ ! -f "$small/patch2.0.16.qd4" ]; then
  rm -rf "$small"
  mkdir -p "$small/old/data" "$small/new"
  for i in 1 2 3; do head -c 4096 "$dir/body-16.bz2" >"$small/old/data/part$i.dat"; done
  printf '[Setting]\r\nVersion=2.0.15\r\n' >"$small/old/update.ini"
  cp -a "$small/old/." "$small/new/"
  printf '[Setting]\r\nVersion=2.0.16\r\n' >"$small/new/update.ini"
  printf 'changed' | dd of="$small/new/data/part2.dat" bs=1 seek=100 conv=notrunc status=none
  head -c 300 "$dir/body-17.bz2" >"$small/new/data/added.dat"
  "$tool" make "$small/old" "$small/new" 16 -o "$small/patch2.0.16.qd4" >/dev/null
fi
small_records=$("$tool" list "$small/patch2.0.16.qd4" | grep -m1 " records (" | awk '{ print $1 }')
prepare_small() {
  rm -rf "$work"
  mkdir -p "$wd"
  cp -a "$small/old" "$game"
  ln "$small/patch2.0.16.qd4" "$wd/"
  sync
}
quiet=""
noisy=""
for ((r = 1; r <= runs; r++)); do
  prepare_small
  apply_or_die "$all" "the small patch, run $r"
  quiet+="$t "
  prepare_small
  dd if=/dev/zero of="$work/unrelated" bs=1M count="$dirty" status=none
  apply_or_die "$all" "the small patch after unrelated data, run $r"
  noisy+="$t "
  rm -f "$work/unrelated"
  sync
done


# The memory bound for n threads: 32 MiB up to 2 threads, rising to 64 MiB
# at 8, over the largest record held whole (an ADDF payload over 1 MiB is not).
bound() { awk -v n="$1" -v largest="$2" -v kind="$3" 'BEGIN {
  held = kind ~ /ADDF/ ? 0 : largest / 1048576
  printf "%.1f", held + (n <= 2 ? 32 : 32 + (n - 2) * 32 / 6) }'; }

{
  echo "qd4tool apply vs bzip2 -dc of the same body: $size chain${manifest:+ with manifests}, seed $seed, $runs runs, $cores cores, data in $dir"
  echo "wall-time ratios to bzip2 -dc, median [min-max] of paired runs; peak resident MiB per thread count"
  head=$(printf '%-12s %-10s %5s %6s %7s' patch kind recs MiB "bzip2 s")
  for n in $threads; do head+=$(printf ' %18s' "apply -t$n"); done
  if [ -n "$lbz" ]; then
    for n in $(echo "2 $all" | tr ' ' '\n' | sort -un); do head+=$(printf ' %9s' "lbzip2 -n$n"); done
    head+=$(printf ' %23s' "apply/lbzip2 -t2")
  fi
  head+=$(printf ' %5s' goal)
  for n in $threads; do head+=$(printf ' %11s' "peak -t$n"); done
  head+=$(printf ' %6s' "sync%")
  echo "$head"
  tail -n +2 "$dir/manifest.tsv" | while IFS=$'\t' read -r b kind records largest body; do
    case " $only " in *" $b "*) ;; *) continue ;; esac
    read -r zmed _ _ <<<"$(stats "${tz[$b]}")"
    line=$(printf '%-12s %-10s %5d %6.1f %7.2f' "patch2.0.$b" "$kind" "$records" "$(awk -v x="$body" 'BEGIN { print x / 1048576 }')" "$zmed")
    for n in $threads; do
      read -r wmed wmin wmax <<<"$(stats "${rw[$b,$n]}")"
      line+=$(printf ' %5.2f [%4.2f-%4.2f]' "$wmed" "$wmin" "$wmax")
    done
    if [ -n "$lbz" ]; then
      for n in $(echo "2 $all" | tr ' ' '\n' | sort -un); do
        read -r lmed _ _ <<<"$(stats "${ml[$b,$n]}")"
        line+=$(printf ' %11.2f' "$lmed")
      done
      read -r amed amin amax <<<"$(stats "${al[$b]}")"
      line+=$(printf ' %5.2f [%4.2f-%4.2f]' "$amed" "$amin" "$amax")
      if [ "$kind" = "ADDF large" ]; then
        line+=$(printf ' %5.2f %4s' "$lbz_goal" "$(awk -v a="$amed" -v g="$lbz_goal" 'BEGIN { print (a <= g ? "ok" : "OVER") }')")
      else
        line+=$(printf ' %10s' "")
      fi
    fi
    case "$kind" in MODI) goal=0.70 ;; release) goal=0.80 ;; *) goal=0.55 ;; esac
    line+=$(printf ' %5.2f' "$goal")
    for n in $threads; do
      read -r _ _ peak <<<"$(stats "${ma[$b,$n]}")"
      bnd=$(bound "$n" "$largest" "$kind")
      line+=$(printf ' %5.1f %5s' "$(awk -v p="$peak" 'BEGIN { print p / 1024 }')" \
        "$(awk -v p="$peak" -v b="$bnd" 'BEGIN { print (p / 1024 <= b ? "ok" : "OVER") }')")
    done
    line+=$(printf ' %5s%%' "${sy[$b]:--}")
    echo "$line"
  done
  echo "MiB: the decompressed body. goal: for the ratio with all threads on 2 cores."
  [ -n "$lbz" ] && echo "apply/lbzip2 -t2: apply --threads 2 / lbzip2 -dc -n2, each against its own bzip2 -dc of the same run; goal for the large ADDF patch: $lbz_goal on $fs_where."
  echo "peak: the largest resident set of qd4tool apply; ok when within 32 MiB up to 2 threads (64 MiB at 8) over an edit list held whole."
  printf 'the whole chain in one run, %d threads: peak %.1f MiB; goal <= 32 MiB at 2 threads: %s\n' "$all" \
    "$(awk -v k="$chain_peak" 'BEGIN { print k / 1024 }')" \
    "$(awk -v k="$chain_peak" -v n="$all" 'BEGIN { print (n > 2 || k <= 32 * 1024 ? "ok" : "OVER") }')"
  echo "sync%: the share of one apply's wall time (all threads) spent in fsync and fdatasync, the commit's and the journal's; summed over the syncs that wait at once, so it can pass 100%."
  echo
  read -r qmed qmin qmax <<<"$(stats "$quiet")"
  read -r dmed dmin dmax <<<"$(stats "$noisy")"
  printf 'small patch (%s records): apply %.3f s [%.3f-%.3f] quiet, %.3f s [%.3f-%.3f] with %d MiB of unrelated dirty data; goal <= 2 x quiet + 0.05 s: %s\n' \
    "$small_records" "$qmed" "$qmin" "$qmax" "$dmed" "$dmin" "$dmax" "$dirty" \
    "$(awk -v q="$qmed" -v d="$dmed" 'BEGIN { print (d <= 2 * q + 0.05 ? "ok" : "OVER") }')"
} | tee "$dir/results.txt"
