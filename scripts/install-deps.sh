#!/usr/bin/env bash
# Installs every Debian package the player needs to build, run and test.
# One list, so that every later feature adds its packages here.
set -euo pipefail

PACKAGES=(
  # build
  cmake g++ make pkg-config ccache
  libgtk-3-dev libpixman-1-dev libsoup-3.0-dev libssh-dev libssl-dev libzip-dev nlohmann-json3-dev
  libmpv-dev libsecret-1-dev libfontconfig-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # kiosk: keeping the screen awake (X screen saver, DPMS, Wayland idle inhibit)
  libx11-dev libxss-dev libxext-dev libwayland-dev libwayland-bin wayland-protocols
  # image loaders for GdkPixbuf
  librsvg2-common webp-pixbuf-loader
  # fonts shipped under the player's built-in family names
  fonts-wine fonts-font-awesome fonts-fork-awesome
  fonts-glyphicons-halflings fonts-elusive-icons fonts-entypo
  # fuzz targets (scripts/run-fuzz.sh): clang 14 with libFuzzer and the symbolizer
  clang-14 libclang-rt-14-dev llvm-14
  # tests and tools
  xvfb xauth xdotool imagemagick curl python3-websockets
  libxdamage-dev  # bench/startup_bench: frames seen on screen as a compositor sees them
  openssh-server openssh-client ffmpeg zip unzip
  python3-pyftpdlib  # FTP benchmark beside the player's own server
  # tools/test-stream: a live H.264 test picture over RTSP (GStreamer from Python)
  python3-gi gir1.2-gstreamer-1.0 gir1.2-gst-rtsp-server-1.0
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly gstreamer1.0-x
  # benchmark only: the mpv command beside the player in bench/stream_bench
  mpv
  # bench/run: whole-process figures (/usr/bin/time -v) and the player's own session bus
  time dbus-daemon
  # Debian packages (scripts/package-test.sh) and the boot service's kiosk
  # compositor with its X server for X-only programs and a screenshot tool
  lintian dpkg-dev fakeroot adduser man-db
  cage xwayland grim
  # tests/wayland: a compositor that takes a virtual pointer (taps, wheel)
  sway
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
