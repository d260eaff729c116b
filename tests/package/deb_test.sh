#!/usr/bin/env bash
# The Debian package of a build: cpack makes it, dpkg-deb unpacks it into a scratch root, the
# installed binary answers on a free loopback port, and lintian finds no error in it.
#   tests/package/deb_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
cd "$(dirname "$0")/../.."
scratch=$(mktemp -d)
binary=$scratch/root/usr/bin/quillmoor
logs=$scratch
source tests/support/server.sh
trap 'stop_server; rm -rf "$scratch"' EXIT
fail() {
  echo "package: $*" >&2
  exit 1
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb=$scratch/out/quillmoor_${version}_amd64.deb
[[ -n "$version" && -f "$deb" ]] || fail "no quillmoor_${version}_amd64.deb; cpack made: $(ls "$scratch/out")"

dpkg-deb -c "$deb" | awk '{ print $6 }' >"$scratch/contents"
for path in ./usr/bin/quillmoor ./lib/systemd/system/quillmoor.service ./lib/systemd/system/quillmoor.socket \
  ./usr/share/doc/quillmoor/README.md ./usr/share/doc/quillmoor/copyright \
  ./usr/share/doc/quillmoor/changelog.gz ./usr/share/man/man1/quillmoor.1.gz; do
  grep -qxF "$path" "$scratch/contents" || fail "$path is not in the package"
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libicu; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends ($depends) does not name $lib"
done

dpkg-deb -x "$deb" "$scratch/root"
grep -qx 'ExecStart=/usr/bin/quillmoor' "$scratch/root/lib/systemd/system/quillmoor.service" ||
  fail "the service does not start /usr/bin/quillmoor"
for licence in LICENSES/*; do
  # Every licence's first line, as the copyright file carries it.
  grep -qF " $(head -n 1 "$licence")" "$scratch/root/usr/share/doc/quillmoor/copyright" ||
    fail "the copyright file lacks $licence"
done

start_server || fail "the installed binary did not answer"
curl -sS -o "$scratch/robots.txt" "http://127.0.0.1:$port/robots.txt"
cmp -s "$scratch/robots.txt" web/static/robots.txt || fail "robots.txt differs from web/static/robots.txt"
page=$(curl -sS -o /dev/null -w '%{http_code} %{content_type}' "http://127.0.0.1:$port/en/")
[[ "$page" == "200 text/html; charset=utf-8" ]] || fail "GET /en/ answered $page"

# Every finding is shown; an error fails the test.
lintian "$deb" 2>/dev/null | tee "$scratch/lintian" || true
if grep -q '^E: ' "$scratch/lintian"; then fail "lintian reports errors"; fi
echo "package: $(basename "$deb") installs, answers, and lintian reports no error"
