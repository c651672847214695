#!/usr/bin/env bash
# Fuzzes the readers of stored files: builds the fuzz target with clang and
# libFuzzer (address and undefined-behaviour sanitizers on everything, JUCE
# included) in a tree of its own, then runs it for the given seconds per
# reader, at the lowest priority (the machine is shared).
#
#   scripts/fuzz.sh [seconds-per-reader] [reader...]
#
# Readers (default: all, 1800 s each): xml settingscheck settings userdefault
# midi catalogue preflightcache devicestate session channelpreset
# scannerreply crashreport lastopen deadman (tests/fuzz/StoredReadersFuzz.cpp
# says what each reads). Seeds come from tests/fuzz/corpus/<reader>
# (scripts/fuzz-seeds.sh writes them), and inputs that once found a fault
# in a reader from tests/fuzz/regressions/<reader>; what a run finds goes to
# <out>/<reader>/corpus, a crash, hang, leak or sanitizer report to
# <out>/<reader>/artifacts/ (it then becomes a row of the readers' table
# test, tests/app/StoredFileReadersTest.cpp), the fuzzer's output to
# <out>/<reader>/fuzz.log and the run's wall and processor time to
# <out>/<reader>/time.
#
# ZQ_FUZZ_JOBS=n runs n readers at a time (default 1); ZQ_FUZZ_OUT_DIR is
# <out> (default build-fuzz/out).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZQ_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${1:-1800}"
shift || true
readers=("$@")
[ ${#readers[@]} -gt 0 ] || readers=(xml settingscheck settings userdefault midi catalogue preflightcache devicestate
                                     session channelpreset scannerreply crashreport lastopen deadman)
jobs="${ZQ_FUZZ_JOBS:-1}"
out="${ZQ_FUZZ_OUT_DIR:-$build/out}"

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

# Heap blocks are filled whole (not only their first 4 KB) with a letter: a
# read past a text's terminating zero then runs on into the block's end,
# where AddressSanitizer sees it, instead of stopping at a zero left there
# (and the framework's parser steps back over the default fill, which reads
# as the middle of a UTF-8 character).
export ASAN_OPTIONS="malloc_fill_byte=90:max_malloc_fill_size=16777216${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

fuzz_one() {
    local reader="$1"
    local corpus="$out/$reader/corpus"
    local artifacts="$out/$reader/artifacts"
    mkdir -p "$corpus" "$artifacts"
    local seeds="$root/tests/fuzz/corpus/$reader"
    [ -d "$seeds" ] || seeds="$root/tests/fuzz/corpus/xml"
    # Inputs that once brought a reader down run first, every run.
    local regressions=()
    [ -d "$root/tests/fuzz/regressions/$reader" ] && regressions=("$root/tests/fuzz/regressions/$reader")
    # -timeout: one input taking 30 s is a hang (every input here takes
    # milliseconds, but a run at the lowest priority on a busy machine can
    # wait seconds for a processor); -rss_limit_mb: one that needs
    # gigabytes is a fault too.
    local log="$out/$reader/fuzz.log"
    local status=0
    ZQ_FUZZ_READER="$reader" /usr/bin/time -f "wall %e s, processor %U s user + %S s system" -o "$out/$reader/time" \
        nice -n 19 "$build/tests/fuzz/zq_stored_readers_fuzz" \
        -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -max_len=65536 \
        -artifact_prefix="$artifacts/" -print_final_stats=1 "$corpus" "$seeds" "${regressions[@]}" > "$log" 2>&1 || status=1
    {
        echo "== $reader: $seconds s; $(cat "$out/$reader/time" 2>/dev/null)"
        grep -E "^(#[0-9]+[[:space:]]+(INITED|DONE)|stat::(number_of_executed_units|new_units_added|peak_rss_mb)|==[0-9]+==ERROR|SUMMARY|.*Test unit written)" "$log" || true
    }
    return $status
}

status=0
running=0
for reader in "${readers[@]}"; do
    fuzz_one "$reader" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n || status=1
        running=$((running - 1))
    fi
done
while [ "$running" -gt 0 ]; do
    wait -n || status=1
    running=$((running - 1))
done
exit $status
