#!/usr/bin/env bash
# Builds the fuzz targets in the debug preset's build (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, the project's own code instrumented for coverage; the same build runs
# the test suite under the sanitizers) and runs each one for a while.
#   fuzz/run.sh [seconds per target, default 60] [target ...]
# Each target starts from a scratch copy of its committed seeds (fuzz/corpus/<target>, copied to
# fuzz/corpus-work/<target>, which is not committed) and prints its executions per second and in
# all. A crash stops the run with a non-zero status and names the reproducer, which belongs in
# fuzz/regressions/<target>/ under a name that says what broke; the replay test
# (fuzz_replay.<target>) runs those files, and the seeds, in the builds without the fuzz targets.
# The targets run side by side. Environment: QM_FUZZ_BUILD_DIR (default build/debug), QM_FUZZ_JOBS
# (build jobs and targets at once; default: the core count).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
build=${QM_FUZZ_BUILD_DIR:-build/debug}
jobs=${QM_FUZZ_JOBS:-$(nproc)}

all=()
for f in fuzz/*_fuzz.cpp; do
  name=$(basename "$f" _fuzz.cpp)
  all+=("$name")
done
targets=("$@")
((${#targets[@]})) || targets=("${all[@]}")

echo "fuzz: building ${targets[*]} in $build" >&2
cmake --preset debug -B "$build" >/dev/null
cmake --build "$build" -j"$jobs" --target $(printf 'fuzz_%s ' "${targets[@]}") >/dev/null

# Inputs long enough for a header that outgrows the first read buffer, where it matters.
max_len() {
  case "$1" in
    conn) echo 40000 ;;
    *) echo 4096 ;;
  esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# fuzz_one TARGET: fuzzes it; its log and exit status go to fuzz/artifacts/TARGET.
fuzz_one() {
  local t=$1 work=fuzz/corpus-work/$1 artifacts=fuzz/artifacts/$1 status=0
  rm -rf "$work"
  mkdir -p "$work" "$artifacts"
  cp fuzz/corpus/"$t"/* "$work"/
  [[ -d fuzz/regressions/$t ]] && cp fuzz/regressions/"$t"/* "$work"/ 2>/dev/null || true
  "$build"/fuzz/fuzz_"$t" -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" >"$artifacts/fuzz.log" 2>&1 || status=$?
  echo "$status" >"$artifacts/status"
}

# The targets run side by side, at most one per job.
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  fuzz_one "$t" &
done
wait

failed=0
printf '%-10s %12s %14s %s\n' target "exec/s" executions result
for t in "${targets[@]}"; do
  log=fuzz/artifacts/$t/fuzz.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [[ $(cat "fuzz/artifacts/$t/status") == 0 ]]; then
    printf '%-10s %12s %14s %s\n' "$t" "${rate:-?}" "${runs:-?}" "no crash"
  else
    failed=1
    repro=$(sed -n "s/.*Test unit written to \(.*\)$/\1/p" "$log" | tail -1)
    printf '%-10s %12s %14s %s\n' "$t" "${rate:-?}" "${runs:-?}" "CRASH: ${repro:-see $log}"
    grep -E "ERROR|SUMMARY|differ|: \[" "$log" | head -5 >&2 || true
  fi
done
exit $failed
