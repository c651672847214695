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
# program then ends at once (its way out of a shutdown that hangs).
#
# ZQ_BUILD_DIR names the build folder (default: build); ZQ_RUN_NO_BUILD=1
# starts what is built there without building first.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZQ_BUILD_DIR:-$root/build}"

program_pid=""
display_pid=""
private_jackd=""

stop_child() {
    local pid="$1"
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
}

# Whatever ends this script, the program goes first, then what it runs on.
stop_everything() {
    stop_child "$program_pid"
    if [ -n "$display_pid" ] && kill -0 "$display_pid" 2>/dev/null; then
        echo "run.sh: stopping the private display $DISPLAY."
        stop_child "$display_pid"
    fi
    if [ -n "$private_jackd" ] && kill -0 "$private_jackd" 2>/dev/null; then
        echo "run.sh: stopping the private JACK server '$JACK_DEFAULT_SERVER'."
        stop_child "$private_jackd"
    fi
}
trap stop_everything EXIT

# Before the program runs, a signal ends this script (and what it started);
# while it runs, the signal is the program's. The program ends in order on
# SIGINT and SIGTERM; a hang-up (a closed terminal, a logout) is handed on as
# SIGTERM.
on_signal() {
    local signal="$1"
    if [ -n "$program_pid" ] && kill -0 "$program_pid" 2>/dev/null; then
        kill -s "$signal" "$program_pid" 2>/dev/null || true
    else
        exit 130
    fi
}
trap "on_signal INT" INT
trap "on_signal TERM" TERM
trap "on_signal TERM" HUP

if [ "${ZQ_RUN_NO_BUILD:-0}" != "1" ]; then
    "$root/scripts/build.sh"
fi

server_args=()
if [ -n "${JACK_DEFAULT_SERVER:-}" ]; then
    server_args=(-s "$JACK_DEFAULT_SERVER")
fi

if jack_wait "${server_args[@]}" -c 2>/dev/null | grep -qx "running"; then
    echo "run.sh: using the running JACK server${JACK_DEFAULT_SERVER:+ '$JACK_DEFAULT_SERVER'}."
else
    export JACK_DEFAULT_SERVER="zq-run-$$"
    echo "run.sh: no JACK server is running; starting a private one with the dummy driver" \
         "('$JACK_DEFAULT_SERVER', 48000 Hz, 128 samples, 8 in / 8 out, no sound card)."
    setsid jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 128 -C 8 -P 8 > /dev/null 2>&1 &
    private_jackd=$!
    if ! jack_wait -s "$JACK_DEFAULT_SERVER" -w -t 10 > /dev/null; then
        echo "run.sh: the private JACK server did not start." >&2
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
                echo "run.sh: no display; the program runs on a private Xvfb display ($DISPLAY)."
                return 0
            fi
            kill -0 "$display_pid" 2>/dev/null || break
            sleep 0.1
        done
        stop_child "$display_pid"
        display_pid=""
    done
    echo "run.sh: no private display could be started." >&2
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
