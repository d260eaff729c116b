#!/usr/bin/env bash
# Builds and runs every test: the unit and end-to-end suites on the release build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test
jobs=$(nproc)

echo "== release build: unit and end-to-end tests"
cmake --preset release >/dev/null
cmake --build --preset release -j"$jobs"
ctest --preset release -j"$jobs"
