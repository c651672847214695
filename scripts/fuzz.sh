#!/usr/bin/env bash
# Fuzzes the readers of stored files: builds the fuzz target with clang and
# libFuzzer (address and undefined-behaviour sanitizers on everything, JUCE
# included) in a tree of its own, then runs it for the given seconds per
# reader, at the lowest priority (the machine is shared).
#
#   scripts/fuzz.sh [seconds-per-reader] [reader...]
#
# Readers: xml settings userdefault midi catalogue text session (default: all), 1800 s
# each by default. Seeds come from tests/fuzz/corpus/<reader>; what a run
# finds goes to build-fuzz/corpus/<reader>, and a crash, hang or sanitizer
# report to build-fuzz/artifacts/<reader>/ (it then becomes a row of the
# readers' table test, tests/engine/StoredFileReadersTest.cpp).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZQ_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${1:-1800}"
shift || true
readers=("$@")
[ ${#readers[@]} -gt 0 ] || readers=(xml settings userdefault midi catalogue text session)

# clang and its libFuzzer run-time, from Debian's archive; only this script
# needs them.
missing=()
for p in clang-14 libclang-rt-14-dev; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja \
    -DZQ_FUZZ=ON -DZQ_BUILD_TESTS=OFF -DZQ_BUILD_BENCHMARKS=OFF -DZQ_THREAD_SANITIZER=OFF > /dev/null
nice -n 19 cmake --build "$build" --target zq_stored_readers_fuzz

status=0
for reader in "${readers[@]}"; do
    corpus="$build/corpus/$reader"
    artifacts="$build/artifacts/$reader"
    mkdir -p "$corpus" "$artifacts"
    seeds="$root/tests/fuzz/corpus/$reader"
    [ -d "$seeds" ] || seeds="$root/tests/fuzz/corpus/xml"
    echo "== $reader: $seconds s"
    # -timeout: one input taking 10 s is a hang; -rss_limit_mb: one that
    # needs gigabytes is a fault too.
    log="$build/fuzz-$reader.log"
    if ! ZQ_FUZZ_READER="$reader" nice -n 19 "$build/tests/fuzz/zq_stored_readers_fuzz" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len=65536 \
        -artifact_prefix="$artifacts/" -print_final_stats=1 "$corpus" "$seeds" > "$log" 2>&1; then
        status=1
    fi
    grep -E "^(#[0-9]+[[:space:]]+(INITED|DONE)|stat::(number_of_executed_units|new_units_added|peak_rss_mb)|==[0-9]+==ERROR|SUMMARY|.*Test unit written)" "$log" || true
done
exit $status
