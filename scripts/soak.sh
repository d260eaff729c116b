#!/usr/bin/env bash
# Runs the release binary under a mixed, bounded load on loopback for MINUTES (default 30):
# normal clients whose every answer is checked, beside slowloris clients, clients that never
# read, resets in the middle of answers, 1 MB header holders and connection floods. Samples the
# server's memory, descriptors and threads every 10 s and ends with a report and a plot.
#   scripts/soak.sh [MINUTES]
#   QM_BINARY=build/ci/quillmoor scripts/soak.sh 1    another build (scripts/test.sh does this)
#   SOAK_OUT=DIR                                       where the report, samples and plot go
#                                                      (default build/soak)
# Fails (status 1) on a failed normal request, memory growth after the warm-up, descriptors that
# do not come back, a changed thread count, a log line not whole, or an unclean stop.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-30}
[[ "$minutes" =~ ^[0-9]+([.][0-9]+)?$ ]] || { echo "usage: scripts/soak.sh [MINUTES]" >&2; exit 2; }
binary=${QM_BINARY:-build/release/quillmoor}
if [[ -z "${QM_BINARY:-}" ]]; then
  scripts/setup.sh
  cmake --preset release >/dev/null
  cmake --build --preset release -j"$(nproc)" --target quillmoor >/dev/null
fi
out=${SOAK_OUT:-build/soak}
source tests/support/server.sh
take_port port
exec python3 scripts/soak.py --binary "$binary" --port "$port" --minutes "$minutes" --out "$out"
