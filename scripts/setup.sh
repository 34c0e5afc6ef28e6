#!/usr/bin/env bash
# Installs the Debian packages that the build, the program and the tests need, when they are missing.
# As root it installs them; otherwise through sudo when there is one, else it lists what to install.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libnotify-dev
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev openssl libsodium-dev libbrotli-dev brotli libarchive-dev libarchive-tools
  libfmt-dev libspdlog-dev libgtest-dev libgmock-dev
  xvfb xauth dbus dbus-x11 imagemagick default-jdk-headless minisign unzip
  at-spi2-core xdotool xclip x11-utils libglib2.0-bin xdg-utils fonts-nanum python3 iproute2 util-linux nodejs
  clang-format python3-clang-14
  libcurl4 libarchive13
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "These Debian packages are missing; install them as root, then run this again:" >&2
      echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
      exit 1
    fi
    SUDO=(sudo)
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get update -qq
  "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
