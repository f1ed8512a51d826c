#!/bin/bash
# Builds the example root and boots TyxOS in it under tyxemu. On a terminal
# the console is yours until you press Ctrl-] twice; otherwise the machine
# runs for a short while and stops.
set -u
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages
build_project
if [ -t 0 ]; then
    exec "$BUILD/bin/tyxemu" --root "$BUILD/root" "$@"
else
    exec "$BUILD/bin/tyxemu" --root "$BUILD/root" --timeout 10 "$@"
fi
