#!/usr/bin/env bash
# Builds Brantlow under AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test; then the threaded engine tests again under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
# The layers first: an include that leaves them fails before anything builds.
scripts/check-layers.sh
scripts/install-deps.sh test
jobs=$(nproc)

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRANTLOW_SANITIZE=address >/dev/null
cmake --build build/asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM=offscreen
# The network boot tests (tests/boot) skip where they cannot run; say why.
tests/boot/netboot.sh --check || true
(cd build/asan && ctest --output-on-failure -j "$jobs" --timeout 300)

# The fuzz targets, built with clang (no Qt) and run for 30 seconds each.
tests/fuzz/run.sh 30 build/fuzz

# The benchmarks are built here too (not run), so that they keep up with the engine.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRANTLOW_SANITIZE=thread \
  -DBRANTLOW_WITH_GUI=OFF -DBRANTLOW_BENCH=ON >/dev/null
cmake --build build/tsan -j "$jobs"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
(cd build/tsan && ctest --output-on-failure -j "$jobs" --timeout 300 -L threaded)
