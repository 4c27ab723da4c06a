#!/usr/bin/env bash
# Builds the Debian package from a release build (build-package/), checks it
# with lintian, installs it with apt-get without recommends, runs the
# installed programs on the demo, opens the dialog on Xvfb, validates the
# menu entry, removes the package and checks that nothing
# of it is left in /usr. Installing needs root: without it the check says so
# and exits 0.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QD4_PACKAGE_BUILD_DIR:-$root/build-package}

if [ "$(id -u)" -ne 0 ]; then
  echo "package-check: skipped: installing the package needs root" >&2
  exit 0
fi
"$root/scripts/setup.sh"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQD4_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
rm -f "$build"/qd4patch_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/qd4patch_*.deb)
echo "package-check: $deb"

# Errors fail the check; the kept warnings are listed in the README.
lintian --fail-on error "$deb"

export DEBIAN_FRONTEND=noninteractive
if dpkg-query -W qd4patch >/dev/null 2>&1; then
  apt-get purge -y -q qd4patch </dev/null >/dev/null
fi
files=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$')
# What the package depends on must be enough: recommends are left out, as
# on a minimal system.
apt-get install -y -q --no-install-recommends "$deb" </dev/null >/dev/null

fail() { echo "package-check: $*" >&2; exit 1; }
trap 'apt-get purge -y -q qd4patch </dev/null >/dev/null 2>&1 || true' EXIT

version="QD4Patch 应用程序 $(dpkg-deb -f "$deb" Version)"
for program in qd4tool QD4Patch; do
  out=$(/usr/bin/$program --version)
  [ "$out" = "$version" ] || fail "$program --version says '$out', not '$version'"
done
"$root/scripts/make-demo.sh" "$build" >/dev/null
status=$(cd "$build/demo" && /usr/bin/qd4tool status game)
[ "$status" = "$(printf '你当前版本是 2.0.15\n发现补丁 2.0.16 到 2.0.18 ')" ] || fail "qd4tool status: $status"
# Without a display: one line and exit status 1, not Qt's abort.
set +e
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM /usr/bin/QD4Patch 2>/dev/null
code=$?
set -e
[ "$code" -eq 1 ] || fail "QD4Patch without a display exits with $code, not 1"
# On a display of its own the installed dialog opens a window.
if command -v Xvfb >/dev/null && command -v xdotool >/dev/null; then
  display=:$((90 + RANDOM % 100))
  Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  sleep 1
  (cd "$build/demo" && DISPLAY=$display HOME=$build/demo XDG_CONFIG_HOME=$build/demo/config \
     exec /usr/bin/QD4Patch >/dev/null 2>&1) &
  dialog=$!
  opened=""
  for _ in $(seq 50); do
    if DISPLAY=$display xdotool search --name '手动更新程序' >/dev/null 2>&1; then opened=yes; break; fi
    sleep 0.2
  done
  kill "$dialog" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait "$dialog" "$xvfb" 2>/dev/null || true
  [ -n "$opened" ] || fail "the installed QD4Patch opened no window on Xvfb"
else
  echo "package-check: Xvfb or xdotool missing: the dialog was not opened" >&2
fi
desktop-file-validate /usr/share/applications/qd4patch.desktop
# The patch file type is known, and the menu entry opens it: the triggers of
# shared-mime-info and desktop-file-utils rebuilt their databases.
grep -qx 'application/x-qd4patch' /usr/share/mime/types || fail "the type of patch files is not registered"
grep -q '^application/x-qd4patch=.*qd4patch.desktop' /usr/share/applications/mimeinfo.cache ||
  fail "the menu entry does not open patch files"
for size in 16 32 48 128 256; do
  [ -f /usr/share/icons/hicolor/${size}x${size}/apps/qd4patch.png ] || fail "icon $size missing"
done
if grep -qs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
  echo "package-check: dpkg leaves manual pages out on this system; they are not checked" >&2
else
  for page in qd4tool QD4Patch; do
    [ -f /usr/share/man/man1/$page.1.gz ] || fail "manual page $page missing"
    if command -v man >/dev/null; then man -w $page >/dev/null || fail "man $page finds no page"; fi
  done
fi

trap - EXIT
apt-get purge -y -q qd4patch </dev/null >/dev/null
left=""
for f in $files; do
  [ -e "$f" ] && left="$left $f"
done
[ -z "$left" ] || fail "left behind after purge:$left"
[ ! -e /usr/share/doc/qd4patch ] || fail "left behind after purge: /usr/share/doc/qd4patch"
echo "package-check: ok"
