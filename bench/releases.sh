#!/usr/bin/env bash
# Round trips on real releases: for each Debian package named, the oldest
# and the newest version that apt offers are fetched (apt-get download) and
# unpacked as OLD and NEW trees, links replaced by what they point at (a
# patch carries files only; a dangling link is left out). Then `qd4tool make`
# writes the patch with its manifest, `qd4tool apply` applies it to a copy of
# OLD, and the result must equal NEW (`diff -r`) and pass `qd4tool verify`.
# The same patch made with --no-manifest must be the first bytes of it.
#
#   bench/releases.sh [--tool QD4TOOL] [--dir DIR] [PACKAGE...]
#
# Default packages: tzdata postgresql-15 firefox-esr. The downloads stay in
# DIR (default build-bench/releases) for the next run. Prints one line per
# package with the sizes, the times of make and apply, and apply's time
# against `bzip2 -dc` of the same body with its goal (firefox-esr 0.50,
# postgresql-15 0.55).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
tool=""
dir=""
while [ $# -gt 0 ]; do
  case "$1" in
    --tool) tool=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    -*) echo "releases.sh: unknown argument $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
packages=("$@")
[ ${#packages[@]} -gt 0 ] || packages=(tzdata postgresql-15 firefox-esr)
. "$root/bench/common.sh"
if [ -z "$tool" ]; then
  gen=""
  build_bench_tools "$root"
fi
tool=$(absolute_path "$tool")
dir=$(made_dir "${dir:-$root/build-bench/releases}")

seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# The apply's goal against bzip2 -dc of the same body, on disk, with the
# manifest checked.
goal_of() { case "$1" in firefox-esr) echo 0.50 ;; postgresql-15) echo 0.55 ;; *) echo - ;; esac; }

printf '%-16s %-34s %9s %9s %9s %8s %8s %8s %6s %9s  %s\n' package versions "new MiB" "patch MiB" "manifest" "make s" \
  "apply s" "bzip2 s" ratio goal result
for pkg in "${packages[@]}"; do
  if ! fetch_release "$pkg" "$dir"; then
    echo "releases.sh: apt offers fewer than two versions of $pkg, or cannot fetch them" >&2
    exit 1
  fi
  old=$rel_old
  new=$rel_new
  work=$dir/$pkg
  rm -rf "$work/wd" "$work/game" && mkdir -p "$work/wd"
  start=$EPOCHREALTIME
  "$tool" make "$work/old" "$work/new" 16 -o "$work/wd/patch2.0.16.qd4" >/dev/null
  end=$EPOCHREALTIME
  tmake=$(seconds "$start" "$end")
  "$tool" make "$work/old" "$work/new" 16 -o "$work/plain.qd4" --no-manifest >/dev/null
  result=ok
  size=$(stat -c %s "$work/plain.qd4")
  cmp -s -n "$size" "$work/plain.qd4" "$work/wd/patch2.0.16.qd4" || result="records differ from --no-manifest"
  cp -a "$work/old" "$work/game"
  sync
  start=$EPOCHREALTIME
  (cd "$work/wd" && "$tool" apply "$work/game" >/dev/null 2>"$work/apply.err") || result="apply failed: $(tr '\n' ' ' <"$work/apply.err")"
  end=$EPOCHREALTIME
  tapply=$(seconds "$start" "$end")
  # The same body decompressed alone, after the 12-byte header.
  tail -c +13 "$work/plain.qd4" >"$work/body.bz2"
  start=$EPOCHREALTIME
  bzip2 -dcq "$work/body.bz2" >/dev/null
  end=$EPOCHREALTIME
  tbzip2=$(seconds "$start" "$end")
  rm -f "$work/body.bz2"
  goal=$(goal_of "$pkg")
  ratio=$(awk -v a="$tapply" -v z="$tbzip2" 'BEGIN { printf "%.2f", a / z }')
  mark=""
  [ "$goal" = - ] || mark=$(awk -v r="$ratio" -v g="$goal" 'BEGIN { print (r <= g ? " ok" : " OVER") }')
  [ "$result" != ok ] || diff -r "$work/game" "$work/new" >"$work/diff.txt" || result="differs from NEW (see $work/diff.txt)"
  [ "$result" != ok ] || "$tool" verify --patches "$work/wd" "$work/game" >"$work/verify.txt" 2>&1 ||
    result="verify failed (see $work/verify.txt)"
  printf '%-16s %-34s %9.1f %9.1f %9d %8s %8s %8s %6s %9s  %s\n' "$pkg" "$old -> $new" \
    "$(du -sb "$work/new" | awk '{ print $1 / 1048576 }')" \
    "$(stat -c %s "$work/wd/patch2.0.16.qd4" | awk '{ print $1 / 1048576 }')" \
    $(($(stat -c %s "$work/wd/patch2.0.16.qd4") - size)) "$tmake" "$tapply" "$tbzip2" "$ratio" "$goal$mark" "$result"
  [ "$result" = ok ] || exit 1
done
