#!/usr/bin/env bash
# Builds the release binary and runs the server (PORT, default 8080). QM_CONTENT_DIR names the
# folder of the site's pages (default content/): QM_CONTENT_DIR=examples/content scripts/run.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release -DQM_CONTENT_DIR="${QM_CONTENT_DIR:-content}" >/dev/null
cmake --build --preset release --target quillmoor -j"$(nproc)"
exec build/release/quillmoor
