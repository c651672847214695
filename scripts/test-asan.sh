#!/usr/bin/env bash
# Builds our own sources with AddressSanitizer and UndefinedBehaviorSanitizer
# into build-asan/ (or $ZQ_ASAN_BUILD_DIR) and runs there the suites of the
# layers from services/ up to ui/, the window tests among them (JUCE and the
# test plug-ins are built as usual; see cmake/ZqSanitizers.cmake).
# ZQ_ASAN_LABELS chooses other suites, e.g.
# "platform|services|scanning|engine|ui|app|kit"; arguments go to ctest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZQ_ASAN_BUILD_DIR:-$root/build-asan}"
labels="${ZQ_ASAN_LABELS:-services|scanning|engine|ui}"

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DZQ_SANITIZE=ON -DZQ_BUILD_BENCHMARKS=OFF > /dev/null

# Only the test binaries of the chosen suites (and what they need); a suite
# that does not exist yet is skipped.
targets=()
known="$(ninja -C "$build" -t targets all)"
IFS='|' read -ra wanted <<< "$labels"
for label in "${wanted[@]}"; do
    grep -q "^zq_${label}_tests:" <<< "$known" && targets+=("zq_${label}_tests")
done
if [ ${#targets[@]} -eq 0 ]; then
    echo "test-asan: no test suite among: $labels" >&2
    exit 1
fi
cmake --build "$build" --target "${targets[@]}"
# ZQ_ASAN_BUILD_ONLY=1 stops here: scripts/test.sh builds while the main run's
# tests wait on their servers and windows.
[ "${ZQ_ASAN_BUILD_ONLY:-0}" = "1" ] && exit 0

cd "$build"
junit="$build/Testing/junit.xml"
rm -f "$junit"
trap '"$root/scripts/skipped-tests.sh" "$junit" "Skipped tests, sanitizer run"' EXIT
"$root/scripts/test-display.sh" ctest --output-on-failure -j "$("$root/scripts/test-jobs.sh")" -L "^(${labels})\$" --output-junit "$junit" "$@"
