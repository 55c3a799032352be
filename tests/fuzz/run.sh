#!/usr/bin/env bash
# Builds the fuzz targets with clang, under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for SECONDS from the seed corpus.
# The corpus grows in BUILD_DIR/corpus between runs; a crash leaves its input
# in BUILD_DIR/artifacts, which fuzz_replay_* or the target itself replays.
# Usage: tests/fuzz/run.sh [SECONDS] [BUILD_DIR]
set -euo pipefail
seconds=${1:-30}
cd "$(dirname "$0")/../.."
build=${2:-build/fuzz}
mkdir -p "$build"
build=$(cd "$build" && pwd)

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRANTLOW_FUZZ=ON \
  -DBRANTLOW_WITH_GUI=OFF -DBRANTLOW_TESTS=OFF >/dev/null
cmake --build "$build" --target fuzz_dispatch fuzz_request fuzz_seeds

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$build/artifacts"
for target in dispatch request; do
  corpus="$build/corpus/$target"
  "$build/tests/fuzz/fuzz_seeds" "$target" "tests/fuzz/corpus/$target" "$corpus"
  log="$build/fuzz_$target.log"
  echo "fuzz_$target: ${seconds}s, log in $log"
  status=0
  "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target-" "$corpus" >"$log" 2>&1 || status=$?
  grep -E '^#[0-9]+[[:space:]]+DONE|^stat::number_of_executed_units|^brantlow fuzz' "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log" >&2
    echo "fuzz_$target failed; the input is in $build/artifacts" >&2
    exit "$status"
  fi
done
