#!/bin/bash
# Builds the example root and boots TyxOS in it under tyxemu. On a terminal
# the console is yours, with a shell prompt inside TyxOS, until you press
# Ctrl-] twice; otherwise the machine runs for its demo time and stops.
# The root is laid out from examples/root/ at every build: change it there.
set -u
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
DEMO_SECONDS=10
TIMED_OUT=124
ensure_packages
build_project
# Mistakes in job files are silent at boot (a file is passed by, a word
# read as "no"): say them before the machine starts.
"$BUILD/bin/tyxjob" check --root "$BUILD/root" "$BUILD/root/etc/tyxinit" \
    || echo "boot.sh: tyxjob found the warnings above in $BUILD/root/etc/tyxinit (examples/root/etc/tyxinit)"
if [ -t 0 ]; then
    exec "$BUILD/bin/tyxemu" --root "$BUILD/root" "$@"
fi
"$BUILD/bin/tyxemu" --root "$BUILD/root" --timeout "$DEMO_SECONDS" "$@"
status=$?
if [ "$status" -eq "$TIMED_OUT" ]; then
    echo "boot.sh: the demo's $DEMO_SECONDS seconds are over; run it on a terminal to use the console"
    exit 0
fi
exit "$status"
