#!/usr/bin/env bash
# Builds and runs every test:
#   1. the unit and end-to-end suites on the release build (ctest);
#   2. the sanitizer runs (AddressSanitizer + UndefinedBehaviorSanitizer, ThreadSanitizer);
#   3. every fuzz target briefly;
#   4. the browser tests against the real binary.
# Stages 2-4 run when their scripts are present; each fails the whole run when it fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test
jobs=$(nproc)

echo "== release build: unit and end-to-end tests"
cmake --preset release >/dev/null
cmake --build --preset release -j"$jobs"
ctest --preset release -j"$jobs"

if [[ -x scripts/test-sanitizers.sh ]]; then
  echo "== sanitizer builds"
  scripts/test-sanitizers.sh
fi

if [[ -x fuzz/run.sh ]]; then
  echo "== fuzz targets, briefly"
  fuzz/run.sh 10
fi

if [[ -x e2e/run.sh ]]; then
  echo "== browser tests"
  e2e/run.sh
fi
