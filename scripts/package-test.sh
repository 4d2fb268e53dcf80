#!/usr/bin/env bash
# Builds the Debian packages from a build folder (default: build, which must
# already be configured; nothing is built twice), checks them with lintian,
# installs them with dpkg, checks the installed player and removes again
# everything it installed. Needs root and the packages of
# scripts/install-deps.sh. Usage: scripts/package-test.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
[ -f "$build_dir/CMakeCache.txt" ] || { echo "package-test: $build_dir is no configured build folder" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "package-test: needs root (dpkg)" >&2; exit 2; }
build_dir=$(cd "$build_dir" && pwd)

fail() { echo "package-test: FAILED: $*" >&2; exit 1; }
step() { echo "package-test: $*"; }

for pkg in qen-r-player qen-r-player-tools; do
  if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed'; then
    fail "$pkg is installed on this machine already; this test installs and removes its own copy"
  fi
done

# ---------------------------------------------------------------- build
step "packing in $build_dir"
rm -f "$build_dir"/qen-r-player*.deb
(cd "$build_dir" && cpack -G DEB >cpack.log 2>&1) || { tail -n 30 "$build_dir/cpack.log" >&2; fail "cpack"; }
arch=$(dpkg --print-architecture)
player_deb=$(ls "$build_dir"/qen-r-player_*_"$arch".deb)
tools_deb=$(ls "$build_dir"/qen-r-player-tools_*_all.deb)
version=$(dpkg-deb -f "$player_deb" Version)
step "built $(basename "$player_deb") $(basename "$tools_deb")"

# ---------------------------------------------------------------- lintian
step "lintian"
lintian_out=$(lintian --tag-display-limit 0 "$player_deb" "$tools_deb" 2>&1 | grep -v "^running with root privileges") || true
[ -n "$lintian_out" ] && echo "$lintian_out"
if grep -q '^E: ' <<<"$lintian_out"; then fail "lintian reports errors"; fi

# ---------------------------------------------------------------- install
user_existed=0
getent passwd qen-r-player >/dev/null && user_existed=1
work=$(mktemp -d /tmp/qen-package-test-XXXXXX)
cleanup() {
  dpkg --purge qen-r-player-tools qen-r-player >/dev/null 2>&1 || true
  if [ "$user_existed" = 0 ] && getent passwd qen-r-player >/dev/null; then
    deluser --quiet --system --remove-home qen-r-player >/dev/null 2>&1 || true
    getent group qen-r-player >/dev/null && delgroup --quiet --system qen-r-player >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

step "installing"
dpkg -i "$player_deb" "$tools_deb" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg -i (missing dependencies? run scripts/install-deps.sh)"; }

# ---------------------------------------------------------------- files
step "checking installed files"
private=/usr/lib/qen-r-player
for f in "$private/qen_r_player" "$private/qen_r_render" "$private/libplayer_app.so" \
         /usr/bin/qen_r_player /usr/bin/qen_r_render \
         "$private/data/assets/i18n/strings.json" "$private/data/assets/icons/app_icon_standard.png" \
         "$private/qen-r.png" \
         /usr/share/applications/qen-r-player.desktop \
         /usr/share/icons/hicolor/256x256/apps/qen-r-player.png \
         /lib/systemd/system/qen-r-player.service \
         /usr/share/doc/qen-r-player/copyright /usr/share/doc/qen-r-player-tools/copyright \
         /usr/bin/qen-r-control-sim /usr/bin/qen-r-project-server /usr/bin/qen-r-push-project /usr/bin/qen-r-test-stream; do
  [ -f "$f" ] || fail "missing (or a dangling link): $f"
done
[ "$(readlink -f "$private/data")" = /usr/share/qen-r-player ] || fail "$private/data does not lead to /usr/share/qen-r-player"
fonts=$(find "$private/data/assets/fonts/" -mindepth 1 -maxdepth 1 | wc -l)
[ "$fonts" -eq 7 ] || fail "expected 7 font assets, found $fonts"
for font in "$private"/data/assets/fonts/*; do
  [ -f "$font" ] || fail "font asset leads nowhere: $font"
done
for program in qen_r_player qen_r_render; do
  rpath=$(readelf -d "$private/$program" | sed -n 's/.*R\(UN\)\?PATH.*\[\(.*\)\]/\2/p')
  [ "$rpath" = '$ORIGIN' ] || fail "$program run path is '$rpath'"
done
if readelf -d "$private/libplayer_app.so" | grep -q 'R\(UN\)\?PATH'; then fail "libplayer_app.so has a run path"; fi

step "checking man pages"
for page in qen_r_player qen_r_render qen-r-control-sim qen-r-project-server qen-r-push-project qen-r-test-stream; do
  file=/usr/share/man/man1/$page.1.gz
  [ -f "$file" ] || fail "missing man page $file"
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l "$file" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man page $page: $warnings"
done

step "checking the service user"
entry=$(getent passwd qen-r-player) || fail "postinst made no user qen-r-player"
case "$entry" in
  *:/var/lib/qen-r-player:/usr/sbin/nologin) ;;
  *) fail "unexpected user entry: $entry" ;;
esac

# ---------------------------------------------------------------- programs
step "running the installed programs (no environment)"
for program in qen_r_player qen_r_render; do
  line=$(env -i /usr/bin/$program --version) || fail "$program --version failed"
  echo "  $line"
  [[ "$line" == "$program $version ("*")" ]] || fail "$program --version printed: $line"
done
# A bundle is unpacked beside itself: the demo is rendered from a copy.
cp "$build_dir/demo.vesk" "$work/demo.vesk"
chmod -R a+rwX "$work"
env -i HOME="$work" /usr/bin/qen_r_render "$work/demo.vesk" "$work/demo.png" >"$work/render.log" 2>&1 ||
  { cat "$work/render.log" >&2; fail "qen_r_render of the demo bundle"; }
[ "$(head -c 8 "$work/demo.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "no PNG written"
if grep -q 'bundled font' "$work/render.log"; then
  grep 'bundled font' "$work/render.log" >&2
  fail "the installed fonts were not loaded"
fi
for tool in control-sim project-server push-project test-stream; do
  /usr/bin/qen-r-$tool --help >/dev/null 2>"$work/tool.log" || { cat "$work/tool.log" >&2; fail "qen-r-$tool --help"; }
done

# ---------------------------------------------------------------- removal
step "removing"
dpkg --purge qen-r-player-tools qen-r-player >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg --purge"; }
[ ! -e "$private" ] || fail "$private left after removal"
[ ! -e /usr/bin/qen_r_player ] || fail "/usr/bin/qen_r_player left after removal"
step "passed"
