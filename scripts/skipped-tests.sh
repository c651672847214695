#!/usr/bin/env bash
# Lists the tests a ctest run skipped, each with the reason it gave (the
# message of GoogleTest's GTEST_SKIP), read from the JUnit file that
# `ctest --output-junit FILE` wrote. ctest counts a skip as passed and names
# no reason; a test that needs privileges this machine lacks must not pass
# unnoticed. Prints nothing when no test was skipped; never fails.
junit="${1:?usage: skipped-tests.sh JUNIT_FILE}"
[ -f "$junit" ] || exit 0
awk -v title="${2:-Skipped tests}" '
function unescape (s) { gsub (/&lt;/, "<", s); gsub (/&gt;/, ">", s); gsub (/&quot;/, "\"", s); gsub (/&amp;/, "\\&", s); return s }
/<testcase / { match ($0, /name="[^"]*"/); name = unescape (substr ($0, RSTART + 6, RLENGTH - 7)); skipped = 0; inReason = 0; reason = ""; next }
/<skipped / { skipped = 1; next }
skipped && /^\[  SKIPPED \]/ { inReason = 0; next }
skipped && inReason { reason = reason (reason == "" ? "" : " ") unescape ($0); next }
skipped && /: Skipped$/ { inReason = 1; next }
/<\/testcase>/ { if (skipped) lines[++count] = "  " name ": " (reason != "" ? reason : "(no reason given)"); skipped = 0 }
END { if (count) { print title " (" count "):"; for (i = 1; i <= count; i++) print lines[i] } }
' "$junit" || true
