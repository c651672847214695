#!/usr/bin/env bash
# Runs one test process of the sanitised build (ZQ_SANITIZE): CTest starts
# every test through this script.
#
# - The sanitizers' options: ASan's own handlers for SEGV, SIGBUS and SIGFPE
#   stay off, because the fault trap turns those signals into errors and some
#   tests expect a process to die of one; no alternate signal stack of ASan's,
#   which would displace the fault trap's own; allocations that cannot be met
#   return null, as an address-space-limit test expects. Container-overflow
#   checks are off: JUCE is not instrumented, and a container changed inside
#   it looks like an overflow to instrumented code. Leak checks are off: a
#   plug-in fault that the fault guard catches jumps over the destructors of
#   whatever was live, and the plug-in stays loaded on purpose.
# - Child processes (scanner children, the plug-in driver, the program) write
#   to /dev/null or to a pipe the test reads: every process writes its report
#   into a log folder of this test instead, printed after the test. A report
#   fails the test even when the process that wrote it was expected to end.
# - The test runs in a process group of its own; whatever it left running
#   (a child stuck after fork) is killed when it ends.
set -uo pipefail

logs="$(mktemp -d "${TMPDIR:-/tmp}/zq-sanitizer.XXXXXX")"
export ASAN_OPTIONS="handle_segv=0:handle_sigbus=0:handle_sigfpe=0:use_sigaltstack=0:allocator_may_return_null=1:detect_container_overflow=0:detect_leaks=0:log_path=$logs/asan${ZQ_EXTRA_ASAN_OPTIONS:+:$ZQ_EXTRA_ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"

setsid "$@" &
pid=$!
# A time-out that ends this script ends the test's whole group too.
trap 'kill -KILL -- "-$pid" 2>/dev/null; rm -rf "$logs"; exit 124' TERM INT HUP
wait "$pid"
status=$?
kill -KILL -- "-$pid" 2>/dev/null
# The sanitizers leave fault signals to the test, so a test process that a
# signal ends writes nothing of its own: say which signal it was.
if [ "$status" -gt 128 ]; then
    echo "==== the test process was ended by signal $((status - 128)) (SIG$(kill -l "$status" 2>/dev/null || echo '?'))"
fi

reports=("$logs"/*)
if [ -e "${reports[0]}" ]; then
    for report in "${reports[@]}"; do
        echo "==== sanitizer report: $(basename "$report")"
        cat "$report"
    done
    [ "$status" -ne 0 ] || status=1
fi
rm -rf "$logs"
exit "$status"
