#!/usr/bin/env bash
# Builds the program and starts it. Without a display it runs on a private
# Xvfb display of its own.
#
# Audio goes through JACK. When a JACK server runs (the default one, or the
# one JACK_DEFAULT_SERVER names), the program uses it. When none runs, a
# private server with the dummy driver (no sound card, real-time callbacks)
# is started for this session and stopped again after the program has quit.
#
# Ctrl+C, `kill` of this script or a signal to its process group ends the
# program in order: the signal goes to the program alone, once, and the
# private display and JACK server are stopped only after it has ended. They
# and the program run in sessions of their own, so a signal meant for this
# script never reaches them directly. A second signal is handed on too: the
# program then ends at once (its way out of a shutdown that hangs). The
# clean-up stops all it started whatever happens meanwhile: a terminal closed
# under it, where every word it writes fails, or more signals.
#
# Only the program is built, in the build folder the test command uses and
# configured as it configures it; the tests come with the test command.
#
# ZQ_BUILD_DIR names the build folder (default: build); ZQ_RUN_NO_BUILD=1
# starts what is built there without building first.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZQ_BUILD_DIR:-$root/build}"

build_pid=""
program_pid=""
display_pid=""
private_jackd=""
jackd_output=""
cleaning_up=0

# What the script says. A terminal that has been closed (or a pipe whose
# reader has gone) fails the write: the script goes on all the same, above
# all its clean-up.
say() {
    echo "run.sh: $*" 2>/dev/null || true
}
complain() {
    echo "run.sh: $*" >&2 2>/dev/null || true
}

# Asks a process to end and waits for it; one still there after ten seconds
# is killed. (The shell reaps its children as they end, so a process that
# has ended no longer answers kill -0.)
stop_child() {
    local pid="$1"
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || return 0
    for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# A build still running goes with its compilers: its whole process group.
stop_build() {
    if [ -n "$build_pid" ] && kill -0 "$build_pid" 2>/dev/null; then
        kill -TERM -- "-$build_pid" 2>/dev/null
        wait "$build_pid" 2>/dev/null
    fi
    build_pid=""
}

# Whatever ends this script, the program goes first, then what it runs on.
# Nothing may cut it short: no failed write, no further signal.
stop_everything() {
    set +e
    cleaning_up=1
    trap '' PIPE
    stop_build
    if [ -n "$program_pid" ]; then
        kill "$program_pid" 2>/dev/null
        while kill -0 "$program_pid" 2>/dev/null; do
            wait "$program_pid" 2>/dev/null
        done
    fi
    if [ -n "$display_pid" ] && kill -0 "$display_pid" 2>/dev/null; then
        say "stopping the private display $DISPLAY."
        stop_child "$display_pid"
    fi
    if [ -n "$private_jackd" ] && kill -0 "$private_jackd" 2>/dev/null; then
        say "stopping the private JACK server '$JACK_DEFAULT_SERVER'."
        stop_child "$private_jackd"
    fi
    [ -n "$jackd_output" ] && rm -f "$jackd_output"
}
trap stop_everything EXIT

# Before the program runs, a signal ends this script (and what it started);
# while it runs, the signal is the program's. The program ends in order on
# SIGINT and SIGTERM; a hang-up (a closed terminal, a logout) is handed on as
# SIGTERM. During the clean-up a signal only hurries the program.
on_signal() {
    local signal="$1"
    if [ -n "$program_pid" ] && kill -0 "$program_pid" 2>/dev/null; then
        kill -s "$signal" "$program_pid" 2>/dev/null || true
    elif [ "$cleaning_up" = 0 ]; then
        exit 130
    fi
}
trap "on_signal INT" INT
trap "on_signal TERM" TERM
trap "on_signal TERM" HUP

# The program alone (the tests and the test plug-ins wait for the test
# command), configured as that command configures it. The packages come
# first, in the foreground (sudo may ask for a password there). The build
# then runs in a process group of its own, waited for here: a signal to
# this script (a kill, or Ctrl+C through the terminal) is handled at once,
# where the shell would handle none until a command of its own in the
# foreground had ended, and ends the build with its compilers.
if [ "${ZQ_RUN_NO_BUILD:-0}" != "1" ]; then
    "$root/scripts/setup.sh"
    ZQ_SETUP_DONE=1 ZQ_BUILD_TARGET=ZQCorvane setsid "$root/scripts/build.sh" &
    build_pid=$!
    build_status=0
    while kill -0 "$build_pid" 2>/dev/null; do
        build_status=0
        wait "$build_pid" || build_status=$?
    done
    build_pid=""
    [ "$build_status" = 0 ] || exit "$build_status"
fi

server_args=()
if [ -n "${JACK_DEFAULT_SERVER:-}" ]; then
    server_args=(-s "$JACK_DEFAULT_SERVER")
fi

# JACK's library says "jack server is not running" on its own for every
# look that finds none: the script asks quietly and says what it found.
jack_server_runs() {
    jack_wait "$@" -c 2>/dev/null | grep -qx "running"
}

if jack_server_runs "${server_args[@]}"; then
    say "using the running JACK server${JACK_DEFAULT_SERVER:+ '$JACK_DEFAULT_SERVER'}."
else
    export JACK_DEFAULT_SERVER="zq-run-$$"
    say "no JACK server is running; starting a private one with the dummy driver" \
        "('$JACK_DEFAULT_SERVER', 48000 Hz, 128 samples, 8 in / 8 out, no sound card)."
    jackd_output="$(mktemp -t zq-run-jackd.XXXXXX)"
    setsid jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 128 -C 8 -P 8 > "$jackd_output" 2>&1 &
    private_jackd=$!
    started=0
    for _ in $(seq 1 100); do
        if jack_server_runs -s "$JACK_DEFAULT_SERVER"; then
            started=1
            break
        fi
        kill -0 "$private_jackd" 2>/dev/null || break
        sleep 0.1
    done
    if [ "$started" = 0 ]; then
        # jackd's own last words say why (JACK runs at most a few servers
        # per machine, a folder it cannot write, ...).
        complain "the private JACK server did not start; jackd said:"
        tail -n 5 "$jackd_output" 2>/dev/null | sed 's/^/    /' >&2 2>/dev/null || true
        exit 1
    fi
fi

# A free display number: one whose lock no server holds, taken once our own
# server has come up on it (another may start on the same number at once).
start_private_display() {
    local number
    for number in $(seq 99 199); do
        if [ -e "/tmp/.X$number-lock" ] || [ -e "/tmp/.X11-unix/X$number" ]; then
            continue
        fi
        setsid Xvfb ":$number" -screen 0 1920x1080x24 -nolisten tcp > /dev/null 2>&1 &
        display_pid=$!
        for _ in $(seq 1 100); do
            if [ -S "/tmp/.X11-unix/X$number" ] && [ "$(tr -d ' ' < "/tmp/.X$number-lock" 2>/dev/null)" = "$display_pid" ]; then
                export DISPLAY=":$number"
                say "no display; the program runs on a private Xvfb display ($DISPLAY)."
                return 0
            fi
            kill -0 "$display_pid" 2>/dev/null || break
            sleep 0.1
        done
        stop_child "$display_pid"
        display_pid=""
    done
    complain "no private display could be started."
    return 1
}

if [ -z "${DISPLAY:-}" ]; then
    start_private_display
fi

setsid "$build/ZQCorvane" "$@" &
program_pid=$!

# wait returns early for every signal handed on; the program's own end is
# the one that counts.
status=0
while kill -0 "$program_pid" 2>/dev/null; do
    status=0
    wait "$program_pid" || status=$?
done
program_pid=""
exit "$status"
