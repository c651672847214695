#!/usr/bin/env bash
# Writes the fuzz target's seeds: files the program itself writes, made by
# its own writers in a short run (tests/app/StoredFileRoundTripTest.cpp), one
# folder per reader in tests/fuzz/corpus/. The seeds are committed; run this
# again when a writer changes what it writes.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZQ_BUILD_DIR:-$root/build}"
corpus="$root/tests/fuzz/corpus"

cmake --build "$build" --target zq_app_tests
rm -rf "$corpus"
mkdir -p "$corpus"
ZQ_FUZZ_SEEDS_DIR="$corpus" "$build/tests/zq_app_tests" \
    --gtest_filter='StoredFileRoundTrip.EveryFileTheProgramWritesIsReadBackWhole'
find "$corpus" -type f | sort
