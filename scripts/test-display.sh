#!/usr/bin/env bash
# Runs a command with DISPLAY naming a fresh Xvfb of the tests' screen size.
# -noreset: by default Xvfb resets itself each time its last client leaves,
# and a test process that connects while it resets is refused, so a test
# whose neighbours had just ended would find no display.
exec xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" "$@"
