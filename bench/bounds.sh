#!/usr/bin/env bash
# Times `qd4tool apply` on patches shaped to cost far more than their size
# if a bound slipped (see BoundsGen.cpp), side by side with a fair twin:
#   - 100,000 one-byte edits of a 32 MiB file ping-ponging 2 MiB apart,
#     against the same edits in rising order (goal: at most 2 x);
#   - a patch that makes 2,000 nested new folders and is then undone by an
#     invalid record, against the same patch committed. The undone run does
#     the making and the undo, so the goal of an undo costing at most twice
#     the making is a ratio of at most 3.
# Also prints the largest the journal grew to, which must stay within the
# edited file's own length and the framing of its 4 KiB pieces (36 bytes and
# the name each), plus a page for the records' own entries.
#
#   bench/bounds.sh [--runs N] [--dir DIR] [--tool QD4TOOL] [--gen QD4BENCH_BOUNDS_GEN]
#
# Without --tool and --gen it builds both (RelWithDebInfo, as shipped) into
# build-bench/. Each run gets a fresh copy of the game tree, synced first.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=5
dir=""
tool=""
gen=""
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --tool) tool=$2; shift 2 ;;
    --gen) gen=$2; shift 2 ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "bounds.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

if [ -z "$tool" ] || [ -z "$gen" ]; then
  build=$root/build-bench
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQD4_BUILD_UI=OFF \
    -DQD4_BUILD_TESTS=OFF >/dev/null
  ninja -C "$build" qd4tool qd4bench_bounds_gen >/dev/null
  tool=${tool:-$build/tools/qd4tool}
  gen=${gen:-$build/bench/qd4bench_bounds_gen}
fi
. "$root/bench/common.sh"
tool=$(absolute_path "$tool")
dir=$(made_dir "${dir:-$root/build-bench/bounds}")
[ -f "$dir/folders-undo/patch2.0.16.qd4" ] || "$gen" --out "$dir"

work=$dir/work
target=data/big.bin
trap 'rm -rf "$work"' EXIT

# Applies the patch of shape $1 to a fresh game tree; sets t (wall seconds),
# rc, and j (the journal's largest size in bytes, sampled while it runs).
apply_shape() {
  rm -rf "$work"
  mkdir -p "$work/wd"
  cp -a "$dir/game" "$work/game"
  ln "$dir/$1/patch2.0.16.qd4" "$work/wd/"
  sync
  local start end journal=$work/game/.qd4patch-journal/journal
  start=$EPOCHREALTIME
  (cd "$work/wd" && exec "$tool" apply --threads 2 "$work/game") >/dev/null 2>"$work/err" &
  local pid=$! size
  j=0
  while kill -0 "$pid" 2>/dev/null; do
    size=$(stat -c %s "$journal" 2>/dev/null || echo 0)
    [ "$size" -gt "$j" ] && j=$size
    sleep 0.01
  done
  rc=0
  wait "$pid" || rc=$?
  end=$EPOCHREALTIME
  t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')
}

# apply_expect SHAPE SHOULD_SUCCEED
apply_expect() {
  apply_shape "$1"
  if { [ "$2" = yes ] && [ "$rc" -ne 0 ]; } || { [ "$2" = no ] && [ "$rc" -eq 0 ]; }; then
    echo "bounds.sh: $1 ended with $rc, not as expected:" >&2
    cat "$work/err" >&2
    exit 1
  fi
  if [ "$2" = no ] && [ -e "$work/game/d" ]; then
    echo "bounds.sh: $1 was not undone" >&2
    exit 1
  fi
}

edits="" folders="" tasc="" tping="" tmake="" tundo="" jmax=0
for ((r = 1; r <= runs; r++)); do
  apply_expect edits-ascending yes; a=$t; tasc+="$t "
  apply_expect edits-pingpong yes; p=$t; tping+="$t "
  [ "$j" -gt "$jmax" ] && jmax=$j
  edits+="$(awk -v p="$p" -v a="$a" 'BEGIN { print p / a }') "
  apply_expect folders-make yes; m=$t; tmake+="$t "
  apply_expect folders-undo no; u=$t; tundo+="$t "
  folders+="$(awk -v u="$u" -v m="$m" 'BEGIN { print u / m }') "
done

file_size=$(stat -c %s "$dir/game/$target")
journal_bound=$(( file_size + (file_size + 4095) / 4096 * (36 + ${#target}) + 4096 ))
{
  echo "qd4tool apply on patches shaped against its bounds: $runs runs, 2 threads, $(nproc) cores, data in $dir"
  echo "seconds and ratios: median [min-max] of paired runs"
  read -r med min max <<<"$(stats "$tasc")"; printf '%-40s %7.3f s [%.3f-%.3f]\n' "edits in rising order" "$med" "$min" "$max"
  read -r med min max <<<"$(stats "$tping")"; printf '%-40s %7.3f s [%.3f-%.3f]\n' "the same edits ping-ponging 2 MiB apart" "$med" "$min" "$max"
  read -r med min max <<<"$(stats "$edits")"
  printf '%-40s %7.2f   [%.2f-%.2f]  goal <= 2: %s\n' "ping-pong / rising" "$med" "$min" "$max" \
    "$(awk -v m="$med" 'BEGIN { print (m <= 2 ? "ok" : "OVER") }')"
  read -r med min max <<<"$(stats "$tmake")"; printf '%-40s %7.3f s [%.3f-%.3f]\n' "2,000 nested folders made, committed" "$med" "$min" "$max"
  read -r med min max <<<"$(stats "$tundo")"; printf '%-40s %7.3f s [%.3f-%.3f]\n' "the same made, then undone" "$med" "$min" "$max"
  read -r med min max <<<"$(stats "$folders")"
  printf '%-40s %7.2f   [%.2f-%.2f]  goal <= 3 (undo <= 2 x making): %s\n' "undone / committed" "$med" "$min" "$max" \
    "$(awk -v m="$med" 'BEGIN { print (m <= 3 ? "ok" : "OVER") }')"
  printf '%-40s %7.1f MiB of the edited file'"'"'s %.1f MiB (sampled): %s\n' "largest journal seen (ping-pong)" \
    "$(awk -v j="$jmax" 'BEGIN { print j / 1048576 }')" "$(awk -v s="$file_size" 'BEGIN { print s / 1048576 }')" \
    "$(awk -v j="$jmax" -v b="$journal_bound" 'BEGIN { print (j <= b ? "ok" : "OVER") }')"
} | tee "$dir/results.txt"
