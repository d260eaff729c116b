#!/usr/bin/env bash
# Fails, naming each place, when a C++ file of the folders below is not laid out as clang-format
# 14 lays it out with .clang-format; with --fix, rewrites them instead. The rest of the code
# follows the same layout by hand and joins the list once it is rewritten.
#   scripts/check-format.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."
covered=(platform/http tests/support/log_capture.h tests/support/conn_driver.h)
format=clang-format-14
command -v "$format" >/dev/null || { echo "check-format: $format missing (scripts/setup.sh --test installs it)" >&2; exit 1; }
mapfile -t files < <(find "${covered[@]}" -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
case "${1:-}" in
  --fix) "$format" -i "${files[@]}" ;;
  "") "$format" --dry-run --Werror "${files[@]}" ;;
  *) echo "usage: scripts/check-format.sh [--fix]" >&2; exit 2 ;;
esac
