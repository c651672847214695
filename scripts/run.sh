#!/usr/bin/env bash
# Builds the program and starts it. Without a display it runs under Xvfb.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZQ_BUILD_DIR:-$root/build}"

"$root/scripts/build.sh"
if [ -n "${DISPLAY:-}" ]; then
    exec "$build/ZQCorvane" "$@"
else
    exec xvfb-run -a -s "-screen 0 1920x1080x24" "$build/ZQCorvane" "$@"
fi
