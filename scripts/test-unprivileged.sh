#!/usr/bin/env bash
# Runs the tests that start the program and play through JACK once more as
# a user without root, with the limits Debian gives such a user (memory
# lock 8 MB, no real-time priority), its own home, JACK servers and
# displays: root ignores those limits, so a run as root alone would never
# meet what a user meets. Picked by name (ZQ_UNPRIVILEGED_TESTS, a CTest
# regular expression): the show rehearsal, the program's start, the JACK
# device tests and the lock-limit tests. Extra arguments go to ctest.
#
# Run by the test command as root. As any other user the main run was
# already such a run, and this one says so and ends; where root cannot
# drop to the unprivileged user (no setpriv, no such user) it says why and
# ends too. A clone under a folder that user cannot enter (root's home) is
# given to it by scripts/tree-for-user.sh, or the run fails at once saying
# which folder and the ways out.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZQ_BUILD_DIR:-$root/build}"
user="${ZQ_UNPRIVILEGED_USER:-nobody}"
tests="${ZQ_UNPRIVILEGED_TESTS:-^(ShowRehearsal|ProgramStartTest|Signals/ProgramSignalTest|Damage/DamagedSettingsStartTest|Parts/StartFailureTest|Limits/LockLimitTest|JackEngine|AudioEngine/Jack[A-Za-z]*Test|JackDeviceLoss|WhileTheCloseIsOut/JackDeviceLossAsking|MemoryLock|MemoryLocking|ProcessSetup|PipeWireRack)\.}"
lock_limit_kb=8192

say() { echo "unprivileged run: $*"; }

if [ "$(id -u)" != 0 ]; then
    say "skipped: the main run already ran as $(id -un), without root (memory lock limit $(ulimit -l) KB)."
    exit 0
fi
if ! command -v setpriv > /dev/null || ! uid="$(id -u "$user" 2> /dev/null)" || ! gid="$(id -g "$user" 2> /dev/null)"; then
    say "skipped: this machine cannot drop to the user '$user' (setpriv or the user is missing)."
    exit 0
fi

# The test lists CTest makes from the test binaries are brought up to date
# here, as root: that user may not write them.
(cd "$build" && ctest -N > /dev/null)

# What that user writes: its home, and the test output and CTest's records
# in the build tree (the rest of the tree it only reads).
home="$(mktemp -d /tmp/zq-unprivileged-home.XXXXXX)"
trap 'rm -rf "$home"' EXIT
mkdir -p "$build/test-output" "$build/Testing/Temporary"
chown "$uid:$gid" "$home"
chown -R "$uid:$gid" "$build/test-output" "$build/Testing"
junit="$home/junit.xml"

say "as '$user' (uid $uid), memory lock limit $lock_limit_kb KB, real-time priority 0, home $home"
status=0
# ulimit lowers both limits before the user is dropped: as on a Debian
# machine, that user cannot raise them again.
ulimit -l "$lock_limit_kb"
ulimit -r 0
env -i PATH="$PATH" HOME="$home" TMPDIR=/tmp LANG="${LANG:-C.UTF-8}" \
    "$root/scripts/tree-for-user.sh" "$uid" "$gid" "$root" "$build" -- \
    setpriv --reuid="$uid" --regid="$gid" --clear-groups --inh-caps=-all \
    bash -c 'cd "$1" && shift && exec "$@"' _ "$build" \
    "$root/scripts/test-display.sh" ctest --output-on-failure -j "$("$root/scripts/test-jobs.sh")" \
    --output-junit "$junit" -R "$tests" "$@" || status=$?
"$root/scripts/skipped-tests.sh" "$junit" "Skipped tests, unprivileged run"
count="$(grep -m 1 -o '^[[:space:]]*tests="[0-9]*"' "$junit" 2> /dev/null | tr -dc 0-9 || true)"
if [ "$status" = 0 ]; then
    say "${count:-0} tests run as '$user', all passed or skipped as listed"
else
    say "FAILED as '$user' (${count:-0} tests run)"
fi
exit "$status"
