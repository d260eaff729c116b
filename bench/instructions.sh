#!/usr/bin/env bash
# bench/instructions.sh [QM_BENCH] [CASES...]: instructions per warm request through Conn and the
# real pipeline, counted by callgrind (deterministic, so it tells small changes apart on a busy
# machine where timings cannot). Needs valgrind; installs it when missing.
# Cases: page fragment home redirect css js woff2. METRICS=1: the answers counted as with
# QM_METRICS set.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH=${1:-$ROOT/build/bench/bench/qm_bench}
shift || true
CASES=${*:-page fragment home redirect css js woff2}
COUNT=${COUNT:-2000}
counted=(); [ "${METRICS:-0}" = 1 ] && counted=(--metrics)
command -v valgrind >/dev/null || { apt-get update -qq && apt-get install -y -qq valgrind; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
printf '%-10s %12s %10s\n' case Ir/request allocs/req
for c in $CASES; do
  line=$(valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='*RunExchanges*' \
    "$BENCH" --exchange="$c" --count="$COUNT" "${counted[@]}" 2>/dev/null)
  total=$(callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
  allocs=$(sed -E 's/.*bytes per answer, ([0-9.e+-]+) allocations.*/\1/' <<<"$line")
  printf '%-10s %12d %10s\n' "$c" $((total / COUNT)) "$allocs"
done
