#!/usr/bin/env bash
# Fuzzes the readers of stored files: builds the fuzz target with clang and
# libFuzzer (address and undefined-behaviour sanitizers on everything, JUCE
# included) in a tree of its own, then runs each reader until it has had the
# given seconds of processor time (not of the clock: on a busy machine a run
# gets less of the processor than the clock shows). The build runs at the
# lowest priority, the runs at the normal one.
#
#   scripts/fuzz.sh [processor-seconds-per-reader] [reader...]
#
# Readers (default: all, 1800 s each): xml settingscheck settings userdefault
# midi catalogue records preflightcache devicestate session snapshot
# sessiondevice channelpreset scannerreply crashreport lastopen startmarker
# deadman (tests/fuzz/StoredReadersFuzz.cpp says what each reads). Seeds come
# from tests/fuzz/corpus/<reader>
# (scripts/fuzz-seeds.sh writes them), and inputs that once found a fault
# in a reader from tests/fuzz/regressions/<reader>; what a run finds goes to
# <out>/<reader>/corpus, a crash, hang, leak or sanitizer report to
# <out>/<reader>/artifacts/ (once mended, the input goes to
# tests/fuzz/regressions/<reader>, which the test suite reads through the
# reader every run), the fuzzer's output to <out>/<reader>/fuzz.log and the
# run's wall and processor time to <out>/<reader>/time.
#
# ZQ_FUZZ_JOBS=n runs n readers at a time (default 1); ZQ_FUZZ_OUT_DIR is
# <out> (default build-fuzz/out).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZQ_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${1:-1800}"
shift || true
readers=("$@")
[ ${#readers[@]} -gt 0 ] || readers=(xml settingscheck settings userdefault midi catalogue records preflightcache
                                     devicestate session snapshot sessiondevice channelpreset scannerreply
                                     crashreport lastopen startmarker deadman)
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

# The processor time a process and its threads have had, in whole seconds.
processor_seconds() {
    local stat
    stat="$(cat "/proc/$1/stat" 2> /dev/null)" || return 1
    # The fields after the command's name, from the third (the state) on:
    # user time is the 14th, system time the 15th, in clock ticks.
    read -ra fields <<< "${stat##*) }"
    echo $(( (fields[11] + fields[12]) / $(getconf CLK_TCK) ))
}

# Interrupts the fuzzer started under the given /usr/bin/time once it has had
# the given processor seconds; it then reports, as at the end of its time.
stop_at_processor_time() {
    local timer="$1" budget="$2" fuzzer=""
    while kill -0 "$timer" 2> /dev/null; do
        [ -n "$fuzzer" ] || fuzzer="$(cat "/proc/$timer/task/$timer/children" 2> /dev/null | awk '{print $1}')"
        if [ -n "$fuzzer" ]; then
            local used
            used="$(processor_seconds "$fuzzer")" || break
            if [ "$used" -ge "$budget" ]; then
                kill -INT "$fuzzer" 2> /dev/null || true
                break
            fi
        fi
        sleep 5
    done
}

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
    # milliseconds, but on a busy machine a run can wait seconds for a
    # processor); -rss_limit_mb: one that needs gigabytes is a fault too.
    # The fuzzer's own limit is on the clock: three times the budget, for a
    # machine so busy that the budget never comes.
    local log="$out/$reader/fuzz.log"
    local status=0
    ZQ_FUZZ_READER="$reader" /usr/bin/time -f "wall %e s, processor %U s user + %S s system" -o "$out/$reader/time" \
        "$build/tests/fuzz/zq_stored_readers_fuzz" \
        -max_total_time="$((seconds * 3))" -timeout=30 -rss_limit_mb=4096 -max_len=65536 \
        -artifact_prefix="$artifacts/" -print_final_stats=1 "$corpus" "$seeds" "${regressions[@]}" > "$log" 2>&1 &
    local timer=$!
    stop_at_processor_time "$timer" "$seconds"
    # 72: interrupted at the budget.
    wait "$timer" || [ $? -eq 72 ] || status=1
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
