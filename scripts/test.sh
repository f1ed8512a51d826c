#!/bin/bash
# Builds everything and runs every test: unit tests on the fake kernel,
# system tests under tyxemu, and the fuzz targets for a bounded time.
set -u
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages
build_project
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" "$@"
status=$?
# Where the host forbids machines, the tests that need one were skipped:
# the reason goes last, not among hundreds of lines above.
HOST_GATE_SKIPPED=77
why=$(sh "$TOP/tests/system/host_gate.sh" "$BUILD/bin/tyxemu")
if [ $? -eq "$HOST_GATE_SKIPPED" ]; then
    echo "test.sh: every test that runs a machine was skipped; $why"
fi
exit "$status"
