#!/usr/bin/env bash
# Builds the release binary and runs the server (PORT, default 8080).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target quillmoor -j"$(nproc)"
exec build/release/quillmoor
