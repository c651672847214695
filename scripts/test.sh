#!/usr/bin/env bash
# Builds everything and runs every test. Tests that need a display run under
# the Xvfb server started here; tests that need audio start private jackd
# servers of their own. Then the suites of services/, scanning/, engine/ and
# ui/ run again, built with AddressSanitizer and UndefinedBehaviorSanitizer
# (scripts/test-asan.sh);
# ZQ_SANITIZER_RUN=0 leaves that run out.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZQ_BUILD_DIR:-$root/build}"

# The layers keep their includes going down (ARCHITECTURE.md).
"$root/scripts/check-layers.sh"
"$root/scripts/build.sh"
cd "$build"
jobs="$(nproc)"
# The skipped tests and their reasons close the output, whatever the outcome.
junit="$build/Testing/junit.xml"
rm -f "$junit"
trap '"$root/scripts/skipped-tests.sh" "$junit" "Skipped tests, main run"' EXIT
xvfb-run -a -s "-screen 0 1920x1080x24" ctest --output-on-failure -j "$jobs" --output-junit "$junit" "$@"

if [ "${ZQ_SANITIZER_RUN:-1}" != "0" ]; then
    "$root/scripts/test-asan.sh"
fi
