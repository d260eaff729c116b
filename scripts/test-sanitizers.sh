#!/usr/bin/env bash
# The sanitizer runs:
#   1. the whole project built with the debug preset (clang, AddressSanitizer and UBSan, the fuzz
#      targets too) and the test suite run there; the resource tests measure a build without
#      sanitizers and are not part of it, and fuzz/run.sh replays the fuzz inputs in this build;
#   2. the server built with the tsan preset (clang, ThreadSanitizer), with the concurrency test,
#      which drives it with many clients at once and fails on any report the server writes.
# Build folders: QM_DEBUG_BUILD_DIR (default build/debug), QM_TSAN_BUILD_DIR (default build/tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
debug_dir=${QM_DEBUG_BUILD_DIR:-build/debug}
tsan_dir=${QM_TSAN_BUILD_DIR:-build/tsan}

# A report ends the process that made it; leaks count too.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

echo "== AddressSanitizer + UndefinedBehaviorSanitizer: the test suite ($debug_dir)"
cmake --preset debug -B "$debug_dir" >/dev/null
cmake --build "$debug_dir" -j"$jobs"
ctest --test-dir "$debug_dir" -j"$jobs" --output-on-failure

echo "== ThreadSanitizer: the server under many clients ($tsan_dir)"
cmake --preset tsan -B "$tsan_dir" >/dev/null
cmake --build "$tsan_dir" -j"$jobs" --target quillmoor test_concurrency
ctest --test-dir "$tsan_dir" -R '^concurrency\.' --output-on-failure
