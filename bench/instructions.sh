#!/usr/bin/env bash
# bench/instructions.sh [QM_BENCH] [CASES...]: instructions per warm request through Conn and the
# real pipeline, counted by callgrind (deterministic, so it tells small changes apart on a busy
# machine where timings cannot). Needs valgrind; installs it when missing.
# Cases: page fragment home redirect css js woff2, and article: the page of bench/content (about
# 5 KB of body), counted in a build of that folder (ARTICLE_BENCH, default
# build/bench-article/bench/qm_bench, brought up to date here), since only such a build has it.
# METRICS=1: the answers counted as with QM_METRICS set.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH=${1:-$ROOT/build/bench/bench/qm_bench}
shift || true
CASES=${*:-page fragment home redirect css js woff2}
ARTICLE_BENCH=${ARTICLE_BENCH:-$ROOT/build/bench-article/bench/qm_bench}
if [[ " $CASES " == *" article "* ]]; then
  dir=$(dirname "$(dirname "$ARTICLE_BENCH")")
  [ -f "$dir/CMakeCache.txt" ] ||
    cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF -DQM_CONTENT_DIR=bench/content >/dev/null
  cmake --build "$dir" --target qm_bench -j"$(nproc)" >/dev/null
fi
COUNT=${COUNT:-2000}
counted=(); [ "${METRICS:-0}" = 1 ] && counted=(--metrics)
command -v valgrind >/dev/null || { apt-get update -qq && apt-get install -y -qq valgrind; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
printf '%-10s %12s %10s\n' case Ir/request allocs/req
for c in $CASES; do
  bin=$BENCH
  [[ $c == article || $c == wrk-article ]] && bin=$ARTICLE_BENCH
  line=$(valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='*RunExchanges*' \
    "$bin" --exchange="$c" --count="$COUNT" "${counted[@]}" 2>/dev/null)
  total=$(callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
  allocs=$(sed -E 's/.*bytes per answer, ([0-9.e+-]+) allocations.*/\1/' <<<"$line")
  printf '%-10s %12d %10s\n' "$c" $((total / COUNT)) "$allocs"
done
