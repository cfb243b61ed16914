#!/usr/bin/env bash
# Checks that product code keeps to its seams (scripts/check-seams.sh), then
# runs the checks listed in .clang-tidy over every source file of a build
# directory (default build/debug, which must have been configured); any
# finding fails.
#
#   scripts/lint.sh [BUILD_DIR]
#
# Debian 12's default clang-tidy (14) cannot read libstdc++ 12's <expected>,
# so the lint uses clang-tidy 19, which Debian 12 also ships.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build/debug}

scripts/check-seams.sh
scripts/setup.sh clang-tidy-19
[[ -f $build/compile_commands.json ]] || { echo "lint: configure $build first" >&2; exit 1; }

# The compile commands are GCC's: clang does not know some of its warning
# options, and it warns about a deprecation inside libstdc++'s stable_sort.
run-clang-tidy-19 -p "$build" -quiet -j "$(nproc)" \
  -extra-arg=-Wno-unknown-warning-option -extra-arg=-Wno-deprecated-declarations \
  "^$root/(src|tools|bench)/" >"$build/lint.log" 2>&1 || {
  grep -E '(warning|error):' "$build/lint.log" | sort -u >&2
  echo "lint: clang-tidy found the faults above (whole output in $build/lint.log)" >&2
  exit 1
}
echo "lint: clean"
