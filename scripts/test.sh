#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer build, lints it and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$(nproc)"
scripts/lint.sh build/debug
ctest --preset debug
scripts/test-web.sh build/debug/src/app/inkrelayd
