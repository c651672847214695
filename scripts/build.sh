#!/usr/bin/env bash
# Configures and builds everything into build/ (or $ZQ_BUILD_DIR).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZQ_BUILD_DIR:-$root/build}"

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja "$@" > /dev/null
cmake --build "$build"
