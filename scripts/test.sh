#!/usr/bin/env bash
# Builds everything and runs every test. Tests that need a display run under
# the Xvfb server started here; tests that need audio start private jackd
# servers of their own. Then the suites of services/, scanning/, engine/ and
# ui/ run again, built with AddressSanitizer and UndefinedBehaviorSanitizer
# (scripts/test-asan.sh), whose tree is built while the main run's tests run;
# ZQ_SANITIZER_RUN=0 leaves that run out. Run as root, the tests that start
# the program and play through JACK run a second time as a user without
# root (scripts/test-unprivileged.sh; ZQ_UNPRIVILEGED_RUN=0 leaves it out).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZQ_BUILD_DIR:-$root/build}"

# The layers keep their includes going down (ARCHITECTURE.md).
"$root/scripts/check-layers.sh"
# Run as root, some tests run again as a user without root, who must reach
# the clone and its build tree: where it cannot be given them, the run ends
# now, saying why, not after the main run.
unprivileged_user="${ZQ_UNPRIVILEGED_USER:-nobody}"
if [ "$(id -u)" = 0 ] && [ "${ZQ_UNPRIVILEGED_RUN:-1}" != "0" ] && command -v setpriv > /dev/null \
    && uid="$(id -u "$unprivileged_user" 2> /dev/null)" && gid="$(id -g "$unprivileged_user" 2> /dev/null)"; then
    "$root/scripts/tree-for-user.sh" "$uid" "$gid" "$root" "$build" -- true
fi
"$root/scripts/build.sh"
cd "$build"
jobs="$("$root/scripts/test-jobs.sh")"
# The skipped tests and their reasons close the output, whatever the outcome.
junit="$build/Testing/junit.xml"
rm -f "$junit"
trap '"$root/scripts/skipped-tests.sh" "$junit" "Skipped tests, main run"' EXIT

# Most of the main run's time is spent waiting (for servers, windows, plug-in
# children and deadlines), so the sanitized tree builds meanwhile, at the
# lowest priority, so that it takes only the processor time the tests leave.
sanitized_build=""
if [ "${ZQ_SANITIZER_RUN:-1}" != "0" ]; then
    asan_log="$build/sanitized-build.log"
    # A process group of its own, so that an early end stops its compilers too.
    ZQ_ASAN_BUILD_ONLY=1 setsid nice -n 19 "$root/scripts/test-asan.sh" > "$asan_log" 2>&1 &
    sanitized_build=$!
    trap '"$root/scripts/skipped-tests.sh" "$junit" "Skipped tests, main run"; kill -- "-$sanitized_build" 2>/dev/null || true' EXIT
fi

"$root/scripts/test-display.sh" ctest --output-on-failure -j "$jobs" --output-junit "$junit" "$@"

# Root ignores the memory lock and real-time limits every other user meets:
# the tests that start the program and play through JACK run once more as a
# user without root, with Debian's default limits (ZQ_UNPRIVILEGED_RUN=0
# leaves that run out).
if [ "${ZQ_UNPRIVILEGED_RUN:-1}" != "0" ]; then
    "$root/scripts/test-unprivileged.sh"
fi

if [ -n "$sanitized_build" ]; then
    if ! wait "$sanitized_build"; then
        tail -n 50 "$asan_log" >&2
        echo "test: the sanitized build failed (whole log: $asan_log)" >&2
        exit 1
    fi
    "$root/scripts/test-asan.sh"
fi
