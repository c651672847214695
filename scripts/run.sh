#!/usr/bin/env bash
# Builds the program and starts it. Without a display it runs under Xvfb.
#
# Audio goes through JACK. When a JACK server runs (the default one, or the
# one JACK_DEFAULT_SERVER names), the program uses it. When none runs, a
# private server with the dummy driver (no sound card, real-time callbacks)
# is started for this session and stopped again after the program has quit.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZQ_BUILD_DIR:-$root/build}"

"$root/scripts/build.sh"

server_args=()
if [ -n "${JACK_DEFAULT_SERVER:-}" ]; then
    server_args=(-s "$JACK_DEFAULT_SERVER")
fi

private_jackd=""
stop_private_jackd() {
    if [ -n "$private_jackd" ] && kill -0 "$private_jackd" 2>/dev/null; then
        echo "run.sh: stopping the private JACK server '$JACK_DEFAULT_SERVER'."
        kill "$private_jackd"
        wait "$private_jackd" 2>/dev/null || true
    fi
}

if jack_wait "${server_args[@]}" -c 2>/dev/null | grep -qx "running"; then
    echo "run.sh: using the running JACK server${JACK_DEFAULT_SERVER:+ '$JACK_DEFAULT_SERVER'}."
else
    export JACK_DEFAULT_SERVER="zq-run-$$"
    echo "run.sh: no JACK server is running; starting a private one with the dummy driver" \
         "('$JACK_DEFAULT_SERVER', 48000 Hz, 128 samples, 8 in / 8 out, no sound card)."
    jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 128 -C 8 -P 8 > /dev/null 2>&1 &
    private_jackd=$!
    trap stop_private_jackd EXIT
    if ! jack_wait -s "$JACK_DEFAULT_SERVER" -w -t 10 > /dev/null; then
        echo "run.sh: the private JACK server did not start." >&2
        exit 1
    fi
fi

status=0
if [ -n "${DISPLAY:-}" ]; then
    "$build/ZQCorvane" "$@" || status=$?
else
    xvfb-run -a -s "-screen 0 1920x1080x24" "$build/ZQCorvane" "$@" || status=$?
fi
exit "$status"
