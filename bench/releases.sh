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
# package with the sizes and the times of make and apply.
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
if [ -z "$tool" ]; then
  gen=""
  . "$root/bench/common.sh"
  build_bench_tools "$root"
fi
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")
dir=${dir:-$root/build-bench/releases}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# An unpacked package as a tree of plain files and folders, with update.ini
# naming build $3.
unpack() {
  local deb=$1 out=$2 build=$3
  rm -rf "$out" "$out.raw"
  dpkg-deb -x "$deb" "$out.raw"
  find "$out.raw" -xtype l -delete
  cp -rL "$out.raw" "$out"
  rm -rf "$out.raw"
  printf '[Setting]\r\nVersion=2.0.%d\r\n' "$build" >"$out/update.ini"
}

seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

printf '%-16s %-34s %9s %9s %9s %8s %8s  %s\n' package versions "new MiB" "patch MiB" "manifest" "make s" "apply s" result
for pkg in "${packages[@]}"; do
  mapfile -t versions < <(apt-cache madison "$pkg" | awk -F'|' '{ gsub(/ /, "", $2); print $2 }' | sort -uV)
  if [ ${#versions[@]} -lt 2 ]; then
    echo "releases.sh: apt offers fewer than two versions of $pkg" >&2
    exit 1
  fi
  old=${versions[0]}
  new=${versions[${#versions[@]} - 1]}
  work=$dir/$pkg
  mkdir -p "$work/debs"
  for v in "$old" "$new"; do
    ls "$work/debs/${pkg}_${v#*:}_"*.deb >/dev/null 2>&1 || (cd "$work/debs" && apt-get download -q "$pkg=$v" >/dev/null 2>&1)
  done
  unpack "$(ls "$work/debs/${pkg}_${old#*:}_"*.deb)" "$work/old" 15
  unpack "$(ls "$work/debs/${pkg}_${new#*:}_"*.deb)" "$work/new" 16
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
  [ "$result" != ok ] || diff -r "$work/game" "$work/new" >"$work/diff.txt" || result="differs from NEW (see $work/diff.txt)"
  [ "$result" != ok ] || "$tool" verify --patches "$work/wd" "$work/game" >"$work/verify.txt" 2>&1 ||
    result="verify failed (see $work/verify.txt)"
  printf '%-16s %-34s %9.1f %9.1f %9d %8s %8s  %s\n' "$pkg" "$old -> $new" \
    "$(du -sb "$work/new" | awk '{ print $1 / 1048576 }')" \
    "$(stat -c %s "$work/wd/patch2.0.16.qd4" | awk '{ print $1 / 1048576 }')" \
    $(($(stat -c %s "$work/wd/patch2.0.16.qd4") - size)) "$tmake" "$tapply" "$result"
  [ "$result" = ok ] || exit 1
done
