#!/usr/bin/env bash
# Starts the server on a free loopback port and saves screenshots (1280x800, headless chromium)
# of the home page and of a content page as docs/home.png and docs/page.png. Run it after a
# change to the look of the site and commit the pictures; the README shows them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test
cmake --preset release >/dev/null
cmake --build --preset release --target quillmoor -j"$(nproc)"
source e2e/server.sh
start_server
QM_BASE_URL="http://127.0.0.1:$port" node e2e/screenshots.mjs docs/home.png docs/page.png
