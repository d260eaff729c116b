#!/usr/bin/env bash
# Regenerates the embedded static set in web/static from its sources: the pinned front-end
# packages (package-lock.json), assets/favicon.svg, css/input.css and the template sources that
# input.css points the stylesheet generator at. Run it after changing any of those, or after a
# version bump in package.json, and commit what it changes. The output is byte-identical from
# run to run, which scripts/check-assets.sh relies on.
# It also writes a Brotli (.br) and a gzip (.gz) form of each text file of the set into
# web/precompressed, under the same relative path; a form that is not smaller is left out.
#   scripts/assets.sh                              refresh web/static, web/precompressed, LICENSES
#   scripts/assets.sh STATIC_DIR LIC_DIR ENC_DIR   write the same files elsewhere (for the check)
set -euo pipefail
cd "$(dirname "$0")/.."

# The origin the site is published under: scheme and host, no path, no trailing "/". It is
# written into robots.txt and nowhere else; change it here and rerun the script.
SITE_ORIGIN="https://quillmoor.example"

static="${1:-web/static}"
licenses="${2:-LICENSES}"
encoded="${3:-web/precompressed}"
mkdir -p "$static/css" "$static/fonts" "$static/js" "$licenses"
for tool in brotli zopfli; do
  command -v "$tool" >/dev/null || { echo "assets: $tool is needed (scripts/setup.sh --test installs it)" >&2; exit 1; }
done

as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

# Pinned tools and vendored files. npm ci only when the installed tree is older than the lock,
# so that an up-to-date checkout needs no network.
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
if ! command -v rsvg-convert >/dev/null; then
  echo "assets: installing librsvg2-bin for rsvg-convert" >&2
  { as_root apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends librsvg2-bin >/dev/null; } ||
    echo "assets: could not install librsvg2-bin" >&2
fi

cp node_modules/htmx.org/dist/htmx.min.js "$static/js/htmx.min.js"
fontfiles=node_modules/@fontsource-variable/outfit/files
cp "$fontfiles/outfit-latin-wght-normal.woff2" "$static/fonts/Outfit-Latin-Variable.woff2"
cp "$fontfiles/outfit-latin-ext-wght-normal.woff2" "$static/fonts/Outfit-LatinExt-Variable.woff2"
# The fonts are under the SIL Open Font License, which travels with them; it stays out of
# web/static so that it is not compiled in and served.
cp node_modules/@fontsource-variable/outfit/LICENSE "$licenses/OFL-Outfit.txt"
# So do htmx's and the stylesheet generator's, whose base styles are part of output.css.
cp node_modules/htmx.org/LICENSE "$licenses/0BSD-htmx.txt"
cp node_modules/tailwindcss/LICENSE "$licenses/MIT-tailwindcss.txt"

printf 'User-agent: *\nAllow: /\n\n# Host\nHost: %s\n' "$SITE_ORIGIN" >"$static/robots.txt"

# The icon: rendered from the SVG, then reduced to the chunks that carry the image (IHDR, IDAT,
# IEND), so that no renderer metadata ends up in it; the format the page declares is checked.
render_icon() {
  rsvg-convert --width 128 --height 128 --format png assets/favicon.svg --output "$tmp/favicon.png"
  python3 - "$tmp/favicon.png" "$1" <<'PY'
import struct, sys

data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
out, pos = [data[:8]], 8
while pos < len(data):
    (length,) = struct.unpack(">I", data[pos:pos + 4])
    kind = data[pos + 4:pos + 8]
    chunk = data[pos:pos + 12 + length]
    pos += 12 + length
    if kind == b"IHDR":
        width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunk[8:21])
        if (width, height, depth, colour, interlace) != (128, 128, 8, 6, 0):
            sys.exit(f"favicon: want 128x128, 8-bit RGBA, not interlaced; got {width}x{height} "
                     f"depth {depth} colour type {colour} interlace {interlace}")
    if kind in (b"IHDR", b"IDAT", b"IEND"):
        out.append(chunk)
open(sys.argv[2], "wb").write(b"".join(out))
PY
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if command -v rsvg-convert >/dev/null; then
  render_icon "$static/favicon.png"
elif [[ "$static" == web/static ]]; then
  echo "assets: rsvg-convert is needed to render assets/favicon.svg" >&2
  exit 1
else
  # Only a check into another folder may go on without the icon; it says so, and skips it.
  echo "assets: rsvg-convert unavailable, favicon.png not regenerated" >&2
fi

# The stylesheet. The generator runs in the stylesheet's own folder: its automatic source
# detection then finds only stylesheets there, which it skips, and the @source line of
# input.css alone decides which sources are scanned for class names.
# Paths are given absolute, since the generator takes relative ones from its --cwd.
node_modules/.bin/tailwindcss --cwd web/static/css -i "$PWD/web/static/css/input.css" \
  -o "$(realpath "$static")/css/output.css" --minify 2>"$tmp/tailwind.log" || {
  cat "$tmp/tailwind.log" >&2
  exit 1
}
# A class of a template that the stylesheet has no rule for (a typo, an unknown utility): a
# warning at its place, and the script goes on.
python3 tools/templates/classes.py --root . --stylesheet "$static/css/output.css" >&2

# The precompressed forms, made from what was just written. Both tools write no name and no time
# into their output, so the forms are as reproducible as their sources.
rm -rf "$encoded"
for f in $(cd web/static && find . -type f \( -name '*.css' -o -name '*.js' -o -name '*.txt' -o -name '*.svg' \) -printf '%P\n' | LC_ALL=C sort); do
  src="$static/$f"
  # A check into another folder has the stylesheet source (which is not generated) only here.
  [[ -f "$src" ]] || src="web/static/$f"
  mkdir -p "$encoded/$(dirname "$f")"
  brotli --quality=11 --stdout "$src" >"$encoded/$f.br"
  zopfli --gzip -c "$src" >"$encoded/$f.gz"
  for form in "$encoded/$f.br" "$encoded/$f.gz"; do
    (($(stat -c %s "$form") < $(stat -c %s "$src"))) || rm "$form"
  done
done
