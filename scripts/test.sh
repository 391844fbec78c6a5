#!/usr/bin/env bash
# Builds and runs the suite three ways: a normal build with g++; a clang build with ThreadSanitizer
# of the test programs that start threads, which runs only their threaded tests; and a clang build
# with AddressSanitizer and UndefinedBehaviorSanitizer (each halting on the first report) that also
# runs every fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

echo "== normal build"
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc >/dev/null
cmake --build build/normal -j "$jobs"
ctest --test-dir build/normal -j "$jobs" --output-on-failure

echo "== ThreadSanitizer build, the threaded tests"
cmake -S . -B build/thread -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
      -DQV_SANITIZE_THREAD=ON -DQV_BENCH=OFF >/dev/null
cmake --build build/thread -j "$jobs" --target threaded_tests
ctest --test-dir build/thread -j "$jobs" --output-on-failure

echo "== sanitizer build, with the fuzz targets"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
      -DQV_SANITIZE=ON -DQV_FUZZ=ON -DQV_BENCH=OFF >/dev/null
cmake --build build/sanitize -j "$jobs"
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ctest --test-dir build/sanitize -j "$jobs" --output-on-failure
