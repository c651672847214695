#!/usr/bin/env bash
# Builds everything, then runs the side-by-side benchmark of the rack (inline,
# on its worker pool, and a serial framework graph), passing the arguments on.
# "./scripts/bench.sh paced [options]" runs the real-time run on a private
# jackd instead. Other work on the machine changes the figures: both programs
# print the load average before and after.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZQ_BUILD_DIR:-$root/build}"

"$root/scripts/build.sh"
if [ "${1:-}" = "paced" ]; then
    shift
    exec "$build/bench/zq_pacedrunbench" "$@"
fi
exec "$build/bench/zq_sidebysidebench" "$@"
