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

# Both builds at once, the cores shared between them: alone, each leaves many idle while it
# waits for the libraries a target links. Their output goes to a file each, shown on failure.
echo "== building $debug_dir and $tsan_dir"
cmake --preset debug -B "$debug_dir" >/dev/null
cmake --preset tsan -B "$tsan_dir" >/dev/null
half=$(((jobs + 1) / 2))
cmake --build "$debug_dir" -j"$half" >"$debug_dir/build.log" 2>&1 &
debug_build=$!
cmake --build "$tsan_dir" -j"$half" --target quillmoor test_concurrency >"$tsan_dir/build.log" 2>&1 &
tsan_build=$!
failed=0
wait "$debug_build" || { cat "$debug_dir/build.log"; failed=1; }
wait "$tsan_build" || { cat "$tsan_dir/build.log"; failed=1; }
((failed == 0))

echo "== AddressSanitizer + UndefinedBehaviorSanitizer: the test suite ($debug_dir)"
ctest --test-dir "$debug_dir" -j"$jobs" --output-on-failure

echo "== ThreadSanitizer: the server under many clients ($tsan_dir)"
ctest --test-dir "$tsan_dir" -R '^concurrency\.' --output-on-failure
