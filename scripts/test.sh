#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer build, lints it, runs every
# test, runs the self-update end to end in the release build and builds the
# fuzz targets; then builds the device executable and runs a smoke of it under
# emulation.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$(nproc)"
scripts/lint.sh build/debug
# The tests make many small files durable; on a RAM file system their flushes
# cost nothing, which halves the run. Without one they use the usual /tmp.
if [[ -d /dev/shm && -w /dev/shm ]] && (($(df --output=avail -k /dev/shm | tail -n 1) > 2 * 1024 * 1024)); then
  test_tmp=$(mktemp -d /dev/shm/inkrelay-tests.XXXXXX)
  # The PostgreSQL the hub's tests start runs as the postgres user, which
  # must reach its own directory inside this one.
  chmod 0711 "$test_tmp"
  trap 'rm -rf "$test_tmp"' EXIT
  TMPDIR=$test_tmp ctest --preset debug
else
  ctest --preset debug
fi
scripts/test-web.sh build/debug/src/app/inkrelayd build/debug/src/hub/inkrelay-hub
# A whole self-update on the device's install path. Its executables must fit an
# update's 32 MiB, which the sanitizer build's do not: it runs in the release build.
cmake --preset release >/dev/null
cmake --build --preset release --target update_e2e_test -j "$(nproc)"
build/release/src/app/update_e2e_test
# The fuzz targets only built, so that they keep up with the code they drive.
scripts/fuzz.sh build
# The e-reader's executable: cross-built, then a smoke of it under emulation.
scripts/test-device.sh --smoke
