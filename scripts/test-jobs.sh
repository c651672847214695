#!/usr/bin/env bash
# How many tests CTest runs at once: most tests wait (for servers, windows,
# plug-in children and deadlines) far more than they compute, so four more
# than the machine has cores, which keeps two cores busy without crowding
# eight. ZQ_TEST_JOBS sets another number.
echo "${ZQ_TEST_JOBS:-$(( $(nproc) + 4 ))}"
