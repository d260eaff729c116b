#!/usr/bin/env bash
# Fails, naming each place, when a C++ file of the repository is not laid out as clang-format 14
# lays it out with .clang-format; with --fix, rewrites them instead. Every C++ file that git
# tracks or would add (what .gitignore leaves out aside) is checked, so a new file is covered at once.
#   scripts/check-format.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."
format=clang-format-14
command -v "$format" >/dev/null || { echo "check-format: $format missing (scripts/setup.sh --test installs it)" >&2; exit 1; }
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' | sort)
case "${1:-}" in
  --fix) "$format" -i "${files[@]}" ;;
  "") "$format" --dry-run --Werror "${files[@]}" ;;
  *) echo "usage: scripts/check-format.sh [--fix]" >&2; exit 2 ;;
esac
