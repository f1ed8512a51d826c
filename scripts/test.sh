#!/bin/bash
# Builds everything and runs every test: unit tests on the fake kernel,
# system tests under tyxemu, and the fuzz targets for a bounded time.
set -u
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages
build_project
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" "$@"
