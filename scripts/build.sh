#!/usr/bin/env bash
# Configures and builds everything into build/ (or $ZQ_BUILD_DIR).
# ZQ_BUILD_TARGET names one target to build (with what it needs) instead of
# everything; the configuration is the same either way, so a later full
# build or test run reuses what was built. ZQ_SETUP_DONE=1: the packages
# were seen to already (scripts/setup.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZQ_BUILD_DIR:-$root/build}"

[ "${ZQ_SETUP_DONE:-0}" = "1" ] || "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja "$@" > /dev/null
cmake --build "$build" ${ZQ_BUILD_TARGET:+--target "$ZQ_BUILD_TARGET"}
