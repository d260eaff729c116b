#!/usr/bin/env bash
# Checks that the committed static set is what scripts/assets.sh makes from its sources: it
# regenerates everything into a temporary folder from the pinned node_modules, the icon's SVG
# and the templates, and compares byte for byte. Needs no network once node_modules is in place.
set -euo pipefail
cd "$(dirname "$0")/.."

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
scripts/assets.sh "$tmp/static" "$tmp/LICENSES" "$tmp/precompressed"

# files_in FOLDER [LEFT_OUT]: its files, sorted, but those whose path matches the find pattern.
files_in() { (cd "$1" 2>/dev/null && find . -type f -not -path "${2:-}" -printf '%P\n' | LC_ALL=C sort) || true; }
failed=0
# same_files FOLDER EXPECTED [LEFT_OUT]: the folder holds exactly the listed files.
same_files() {
  local actual
  actual=$(files_in "$1" "${3:-}")
  if [[ "$actual" != "$2" ]]; then
    echo "check-assets: $1 should hold exactly:" >&2
    echo "$2" >&2
    echo "but holds:" >&2
    echo "$actual" >&2
    failed=1
  fi
}

# web/static holds these seven files and nothing else; css/input.css is itself a source, and so
# are the content pages' pictures in images/, which no script makes.
same_files web/static $'css/input.css\ncss/output.css\nfavicon.png\nfonts/Outfit-Latin-Variable.woff2\nfonts/Outfit-LatinExt-Variable.woff2\njs/htmx.min.js\nrobots.txt' './images/*'

compare() {
  if [[ ! -f "$2" ]]; then
    echo "check-assets: SKIPPED $1: not regenerated (see above)"
  elif cmp -s "$1" "$2"; then
    echo "check-assets: ok $1"
  else
    echo "check-assets: DIFFERS $1 (run scripts/assets.sh and commit the result)" >&2
    failed=1
  fi
}
for f in css/output.css favicon.png fonts/Outfit-Latin-Variable.woff2 fonts/Outfit-LatinExt-Variable.woff2 \
  js/htmx.min.js robots.txt; do
  compare "web/static/$f" "$tmp/static/$f"
done
# The precompressed forms: the same set of files, each byte for byte.
want=$(files_in "$tmp/precompressed")
same_files web/precompressed "$want"
for f in $want; do
  compare "web/precompressed/$f" "$tmp/precompressed/$f"
done
for f in OFL-Outfit.txt 0BSD-htmx.txt MIT-tailwindcss.txt; do
  compare "LICENSES/$f" "$tmp/LICENSES/$f"
done
exit "$failed"
