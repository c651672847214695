#!/usr/bin/env bash
# How many tests CTest runs at once: one per core, and at least six. Most
# tests wait (for servers, windows, plug-in children and deadlines) far more
# than they compute, so a machine with few cores runs more of them at once
# than it has cores. ZQ_TEST_JOBS sets another number.
cores="$(nproc)"
echo "${ZQ_TEST_JOBS:-$(( cores > 6 ? cores : 6 ))}"
