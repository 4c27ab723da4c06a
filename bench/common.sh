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

# $1 as an absolute path.
absolute_path() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }

# The folder $1, made if missing, as an absolute path.
made_dir() { mkdir -p "$1" && (cd "$1" && pwd); }

# "median min max" of a list of numbers.
stats() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 }
  END { med = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print med, v[1], v[NR] }'; }

# The generated game tree at build $1 (the chain in $2 applied up to it,
# once) as $dir/at-$1; uses $dir, $work and $tool.
tree_at() {
  local build=$1 patches=$2
  [ -d "$dir/at-$build" ] && return
  rm -rf "$dir/at-$build.part"
  cp -a "$dir/game" "$dir/at-$build.part"
  local b
  for ((b = 16; b <= build; b++)); do
    # The chain's patches leave update.ini alone; it names the build before.
    printf '[Setting]\r\nVersion=2.0.%d\r\n' $((b - 1)) >"$dir/at-$build.part/update.ini"
    rm -rf "$work" && mkdir -p "$work"
    ln "$patches/patch2.0.$b.qd4" "$work/"
    (cd "$work" && "$tool" apply "$dir/at-$build.part" >/dev/null 2>&1)
  done
  mv "$dir/at-$build.part" "$dir/at-$build"
}

# The oldest and the newest version of Debian package $1 that apt offers,
# fetched once into $2/$1/debs and unpacked as trees of plain files and
# folders $2/$1/old and $2/$1/new (update.ini naming builds 15 and 16);
# sets rel_old and rel_new to the versions. Returns 1 when apt offers fewer
# than two versions or cannot fetch them.
fetch_release() {
  local pkg=$1 work=$2/$1 v
  local -a versions
  mapfile -t versions < <(apt-cache madison "$pkg" 2>/dev/null | awk -F'|' '{ gsub(/ /, "", $2); print $2 }' | sort -uV)
  [ ${#versions[@]} -ge 2 ] || return 1
  rel_old=${versions[0]}
  rel_new=${versions[${#versions[@]} - 1]}
  mkdir -p "$work/debs"
  for v in "$rel_old" "$rel_new"; do
    ls "$work/debs/${pkg}_${v#*:}_"*.deb >/dev/null 2>&1 || (cd "$work/debs" && apt-get download -q "$pkg=$v" >/dev/null 2>&1) ||
      return 1
  done
  unpack_deb "$(ls "$work/debs/${pkg}_${rel_old#*:}_"*.deb)" "$work/old" 15
  unpack_deb "$(ls "$work/debs/${pkg}_${rel_new#*:}_"*.deb)" "$work/new" 16
}

# A package's files as a tree of plain files and folders: links replaced by
# what they point at (a patch carries files only), dangling ones left out,
# and update.ini naming build $3.
unpack_deb() {
  local deb=$1 out=$2 build=$3
  rm -rf "$out" "$out.raw"
  dpkg-deb -x "$deb" "$out.raw"
  find "$out.raw" -xtype l -delete
  cp -rL "$out.raw" "$out"
  rm -rf "$out.raw"
  printf '[Setting]\r\nVersion=2.0.%d\r\n' "$build" >"$out/update.ini"
}
