#!/usr/bin/env bash
# Fuzzes every parser of outside input: builds the libFuzzer targets of fuzz/
# with Debian's clang 19 (AddressSanitizer and UndefinedBehaviorSanitizer) in
# build/fuzz, then runs each over its seed corpus for RUNS executions.
#
#   scripts/fuzz.sh [RUNS] [TARGET...]      (default 100000 runs, every target)
#   scripts/fuzz.sh build                   (only builds them)
#   FUZZ_SECONDS=N scripts/fuzz.sh ...      (stops each target after N seconds too)
#
# Prints one line per target: executions done, seconds, and "ok" or "FINDING"
# with the input that caused it (kept under build/fuzz/findings/<target>/).
# Exits non-zero on any finding. The seeds in fuzz/corpus/ are only read; what
# a run discovers goes to build/fuzz/corpus/<target>/ and seeds the next run.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-100000}
shift || true

scripts/setup.sh clang-19 libclang-rt-19-dev
[[ -f /root/.ccache_env ]] && source /root/.ccache_env

build=build/fuzz
[[ -f $build/build.ninja ]] || cmake --preset fuzz >/dev/null
# Quietly: a clang newer than the C++ library it reads warns about the library.
cmake --build --preset fuzz -j "$(nproc)" >"$build/fuzz-build.log" 2>&1 || {
  grep -E -A5 'error|FAILED' "$build/fuzz-build.log" | head -60 >&2
  echo "fuzz: the build failed (whole log in $build/fuzz-build.log)" >&2
  exit 2
}
[[ $runs == build ]] && exit 0

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

# Reports name the lines of the code they stop in.
for s in /usr/lib/llvm-19/bin/llvm-symbolizer /usr/bin/llvm-symbolizer-19 /usr/bin/llvm-symbolizer; do
  if [[ -x $s ]]; then export ASAN_SYMBOLIZER_PATH=$s UBSAN_SYMBOLIZER_PATH=$s; break; fi
done

failed=0
for t in "${targets[@]}"; do
  corpus=$build/corpus/$t
  findings=$build/findings/$t
  mkdir -p "$corpus" "$findings"
  max_len=8192
  [[ $t == fuzz_http_request ]] && max_len=24576
  start=$(date +%s)
  set +e
  "$build/fuzz/$t" -runs="$runs" -max_total_time="${FUZZ_SECONDS:-0}" -max_len="$max_len" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "fuzz/corpus/$t" \
    >"$build/$t.log" 2>&1
  rc=$?
  set -e
  seconds=$(($(date +%s) - start))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$t.log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$build/$t.log" | tail -1)
  if ((rc == 0)); then
    printf '%-22s %10s executions %5ss %6s/s  ok\n' "$t" "${execs:-?}" "$seconds" "${rate:-?}"
  else
    failed=1
    artifact=$(ls -t "$findings" 2>/dev/null | head -1)
    printf '%-22s %10s executions %5ss %6s/s  FINDING %s (log %s)\n' "$t" "${execs:-?}" "$seconds" "${rate:-?}" \
      "${artifact:+$findings/$artifact}" "$build/$t.log"
  fi
done
exit "$failed"
