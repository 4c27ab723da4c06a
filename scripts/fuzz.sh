#!/usr/bin/env bash
# Builds the fuzzers with clang (libFuzzer, address and undefined
# sanitizers) and runs each for SECONDS (default 60): the patch fuzzer over
# the seed patches and the corpus it has gathered so far, then the block
# fuzzer (our bzip2 block decoder against libbz2) over its own corpus.
# Installs nothing: scripts/setup.sh brings clang and libclang-rt-dev.
#
#   scripts/fuzz.sh [SECONDS] [extra libFuzzer flags...]
#
# Build and corpora live in build-fuzz/ (or $QD4_FUZZ_BUILD_DIR); a failing
# input is written to build-fuzz/artifacts/ and the script exits non-zero.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
[ $# -gt 0 ] && shift

if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: SKIPPED: clang++ is not installed (scripts/setup.sh installs clang and libclang-rt-dev)"
  exit 0
fi

build=${QD4_FUZZ_BUILD_DIR:-$root/build-fuzz}
cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build"
mkdir -p "$build/corpus" "$build/blocks-corpus" "$build/artifacts"

# Every input rebuilds a scratch game directory: on a memory file system that
# is several times faster than on disk.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi

# New finds go to corpus/; seeds/ is rewritten from the patch writer at build time.
"$build/qd4fuzz_patch" "$build/corpus" "$build/seeds" \
  -max_total_time="$seconds" -rss_limit_mb=512 -malloc_limit_mb=256 -timeout=10 -max_len=16384 \
  -dict="$root/fuzz/patch.dict" -artifact_prefix="$build/artifacts/" -print_final_stats=1 "$@"

# Its inputs are data, compressed at the level and damaged as their first
# bytes say.
"$build/qd4fuzz_blocks" "$build/blocks-corpus" \
  -max_total_time="$seconds" -rss_limit_mb=1024 -timeout=10 -max_len=65536 \
  -artifact_prefix="$build/artifacts/" -print_final_stats=1 "$@"
