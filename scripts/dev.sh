#!/usr/bin/env bash
# Serves the site on PORT (default 8080) from a development build and keeps it current: every
# saved template, stylesheet or source file rebuilds the server, which replaces the running one
# without refusing a connection, and the open pages reload themselves. A failed build shows in
# the terminal and over the open pages, while the last good server keeps serving.
# QM_CONTENT_DIR names the folder of the site's pages (default content/); drafts are shown.
# See "Working on the site" in README.md.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset dev -DQM_CONTENT_DIR="${QM_CONTENT_DIR:-content}" >/dev/null
exec python3 scripts/dev/main.py "$PWD" "$PWD/build/dev"
