#!/usr/bin/env bash
# Installs what this project needs on a Debian 12 machine, from Debian's
# archive only. Quick when everything is present already.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config ccache git
    juce-modules-source libjack-jackd2-dev jackd2
    pipewire pipewire-bin pipewire-jack
    libgtest-dev libgmock-dev gdb
    libsystemd-dev dbus-daemon
    xvfb xauth x11-utils libx11-dev libxi-dev xdotool imagemagick fonts-dejavu-core fonts-liberation
    openbox
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    # jackd2 asks whether to enable real-time scheduling; the default answer is fine.
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
