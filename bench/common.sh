# What the bench scripts share; sourced, never run.

# Sets tool and gen, where either is empty, to qd4tool and qd4bench_gen
# built (RelWithDebInfo, as shipped) into $1/build-bench/.
build_bench_tools() {
  [ -n "$tool" ] && [ -n "$gen" ] && return
  local build=$1/build-bench
  cmake -S "$1" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQD4_BUILD_UI=OFF \
    -DQD4_BUILD_TESTS=OFF >/dev/null
  ninja -C "$build" qd4tool qd4bench_gen >/dev/null
  tool=${tool:-$build/tools/qd4tool}
  gen=${gen:-$build/bench/qd4bench_gen}
}

# "median min max" of a list of numbers.
stats() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 }
  END { med = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print med, v[1], v[NR] }'; }
