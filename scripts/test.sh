#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer build, lints it and runs every
# test; then builds the device executable and runs a smoke of it under emulation.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$(nproc)"
scripts/lint.sh build/debug
ctest --preset debug
scripts/test-web.sh build/debug/src/app/inkrelayd
# A whole self-update on the device's install path. Its executables must fit an
# update's 32 MiB, which the sanitizer build's do not: it runs in the release build.
cmake --preset release >/dev/null
cmake --build --preset release --target update_e2e_test -j "$(nproc)"
build/release/src/app/update_e2e_test
# The e-reader's executable: cross-built, then a smoke of it under emulation.
scripts/test-device.sh --smoke
