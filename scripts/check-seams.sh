#!/usr/bin/env bash
# Keeps the seams closed: product code reaches files only through
# platform::FileSystem and time only through platform::Clock. Fails, listing
# the lines, when a source under src/ outside the places below makes a raw file
# call (::open, ::write, ::lstat, ::rename, ::unlink, ::mkdir, fopen,
# std::filesystem, fstreams, ...) or reads a clock (std::chrono::*_clock::now,
# std::time, time(nullptr), clock_gettime, gettimeofday).
#
# Allowed places, and why:
#   src/platform/      the seams themselves: the one place that calls the kernel
#   src/testsupport/, *_test.cpp, *test_support*.h, *_fixture.*
#                      tests build their fixtures on the real machine
#   src/base/context.cpp  a context's deadline is a steady-clock instant that
#                      its waits hand to the condition variable
#   src/base/log.cpp   a logger without a clock stamps lines with the time of
#                      writing, and writes each line to standard error at once
# tools/ and bench/ are stand-ins and measurements, not the product.
#
#   scripts/check-seams.sh
set -euo pipefail
cd "$(dirname "$0")/.."

raw_file='::(open|openat|creat|write|pwrite|lstat|stat|fstat|fstatat|statfs|rename|renameat|unlink|unlinkat|mkdir|mkdirat|rmdir|chmod|fchmod|fsync|fdatasync|syncfs|sync_file_range|flock|opendir|readdir|readlink|symlink|truncate|ftruncate|mkstemp|mkdtemp)[[:space:]]*\(|\bfopen[[:space:]]*\(|std::filesystem|\b(std::)?(i|o)?fstream\b'
clock_read='(system_clock|steady_clock|high_resolution_clock)::now[[:space:]]*\(|std::time[[:space:]]*\(|\btime[[:space:]]*\((nullptr|NULL|0)\)|\bclock_gettime[[:space:]]*\(|\bgettimeofday[[:space:]]*\('

mapfile -t sources < <(find src -type f \( -name '*.cpp' -o -name '*.h' \) \
  ! -path 'src/platform/*' ! -path 'src/testsupport/*' \
  ! -name '*_test.cpp' ! -name '*test_support*.h' ! -name '*_fixture.*' \
  ! -path 'src/base/context.cpp' ! -path 'src/base/log.cpp' | sort)

# Comment lines do not count.
found=$(grep -nHE "$raw_file|$clock_read" "${sources[@]}" | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' || true)
if [[ -n $found ]]; then
  echo "$found" >&2
  echo "check-seams: raw file calls or clock readings outside src/platform (go through FileSystem and Clock)" >&2
  exit 1
fi
echo "check-seams: clean"
