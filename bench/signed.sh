#!/usr/bin/env bash
# What checking signatures costs: times `qd4tool apply` of the benchmark's
# chain (2.0.15 to 2.0.19 in one run, as a player applies it) signed, with
# its key trusted, against the same chain with no key trusted, in turn, each
# on a fresh copy of the game tree, and prints the ratio signed/unsigned of
# wall time and of CPU time (user + system), median [min-max] of the paired
# runs. Run it with the tool of two builds on the same machine to compare
# them; the goal is a signed chain within 1.05 of the one before.
#
#   bench/signed.sh [--size full|tiny] [--runs N] [--seed N] [--dir DIR]
#                   [--threads N] [--tool QD4TOOL] [--gen QD4BENCH_GEN]
#
# Without --tool and --gen it builds both (RelWithDebInfo) into build-bench/.
# The data lies in DIR (default build-bench/signed-SIZE). Needs minisign.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
size=full
runs=5
seed=20240601
dir=""
tool=""
gen=""
threads=2
while [ $# -gt 0 ]; do
  case "$1" in
    --size) size=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --tool) tool=$2; shift 2 ;;
    --gen) gen=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "signed.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
case "$size" in full|tiny) ;; *) echo "signed.sh: --size is full or tiny" >&2; exit 2 ;; esac

. "$root/bench/common.sh"
build_bench_tools "$root"
tool=$(absolute_path "$tool")
dir=$(made_dir "${dir:-$root/build-bench/signed-$size}")

stamp="$size $seed"
if [ "$(cat "$dir/stamp" 2>/dev/null)" != "$stamp" ]; then
  echo "generating and signing the $size chain (seed $seed) in $dir" >&2
  rm -f "$dir/stamp"
  rm -rf "$dir/keys"
  "$gen" --out "$dir" --size "$size" --seed "$seed" >&2
  mkdir -p "$dir/keys"
  minisign -G -W -p "$dir/keys/bench.pub" -s "$dir/keys/bench.key" >/dev/null
  for b in 16 17 18 19; do
    minisign -S -s "$dir/keys/bench.key" -m "$dir/patches/patch2.0.$b.qd4" >/dev/null
  done
  echo "$stamp" >"$dir/stamp"
fi

work=$dir/work
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
# No key folder of this machine or user takes part.
export HOME=$dir/home XDG_CONFIG_HOME=$dir/home/.config
[ ! -e /etc/qd4patch/trusted-keys ] || echo "signed.sh: /etc/qd4patch/trusted-keys exists; both runs trust it" >&2

# Applies the chain, with the options in $@, to a fresh tree at 2.0.15;
# sets t (wall seconds) and c (CPU seconds).
apply_once() {
  local b start end
  rm -rf "$work"
  mkdir -p "$work/wd"
  cp -a "$dir/game" "$work/game"
  printf '[Setting]\r\nVersion=2.0.15\r\n' >"$work/game/update.ini"
  for b in 16 17 18 19; do
    ln "$dir/patches/patch2.0.$b.qd4" "$dir/patches/patch2.0.$b.qd4.minisig" "$work/wd/"
  done
  sync
  start=$EPOCHREALTIME
  (cd "$work/wd" && /usr/bin/time -f '%U %S' -o "$work/cpu" "$tool" apply --threads "$threads" "$@" "$work/game" \
    >/dev/null 2>"$work/apply.err") || { echo "signed.sh: apply $* failed:" >&2; cat "$work/apply.err" >&2; exit 1; }
  end=$EPOCHREALTIME
  t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')
  c=$(tail -n 1 "$work/cpu" | awk '{ print $1 + $2 }')
}

{
  echo "qd4tool apply --threads $threads of chain 16-19 signed (key trusted) against unsigned (no key): $size, seed $seed, $runs runs"
  printf '%10s %10s %22s %10s %10s %22s\n' "plain s" "signed s" "wall ratio [min-max]" "plain cpu" "sig cpu" \
    "cpu ratio [min-max]"
  plain="" with="" ratio="" cplain="" cwith="" cratio=""
  for ((r = 1; r <= runs; r++)); do
    apply_once
    tp=$t cp=$c
    apply_once --trusted-key "$dir/keys/bench.pub"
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
  printf '%10.3f %10.3f %8.3f [%.3f-%.3f] %10.3f %10.3f %8.3f [%.3f-%.3f]\n' "$pm" "$wm" "$rm" "$rmin" "$rmax" \
    "$cpm" "$cwm" "$crm" "$crmin" "$crmax"
} | tee "$dir/results.txt"
