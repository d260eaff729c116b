#!/usr/bin/env bash
# Builds and runs the tests.
#   scripts/test.sh --quick   the layout check (scripts/check-format.sh) and pyflakes over the
#                             Python, then the ci build
#                             (release, warnings as errors): unit and end-to-end tests and the
#                             Debian package, the slow resource tests aside; about two minutes
#   scripts/test.sh           all of it: the quick stage first, then
#                             1. the slow tests, alone, on the same build: the resource tests
#                                and a real Prometheus scraping the metrics listener (the
#                                prometheus package); then one minute of the soak
#                                (scripts/soak.sh) on its binary;
#                             2. the sanitizer builds (AddressSanitizer + UBSan with the fuzz
#                                targets, ThreadSanitizer) and their tests;
#                             3. every fuzz target briefly, in the AddressSanitizer build;
#                             4. the browser tests against the ci build's binary;
#                             5. the browser tests again through TLS fronts over HTTP/2 (nginx,
#                                haproxy, nginx caching; scripts/front.sh);
#                             6. scripts/dev.sh on a copy of the tree, its saved edits seen
#                                in the browser, for the placeholder site and the example site;
#                             7. three instances behind haproxy, restarted one by one
#                                (scripts/cluster.sh): no request may fail.
# Each configuration is built once; any failing stage fails the whole run.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac
scripts/setup.sh --test
jobs=$(nproc)
stage() { echo "== $* (at ${SECONDS}s)"; }

stage "layout of the C++ code (scripts/check-format.sh)"
scripts/check-format.sh

stage "Python: pyflakes (unused or undefined names, placeholders missing from f-strings)"
mapfile -t python < <(git ls-files --cached --others --exclude-standard -- '*.py')
pyflakes3 "${python[@]}"

stage "ci build: unit, end-to-end and package tests"
cmake --preset ci >/dev/null
cmake --build --preset ci -j"$jobs"
ctest --preset ci -j"$jobs" -LE slow
if ((quick)); then
  stage "quick stage done"
  exit 0
fi

stage "ci build: resource tests and the Prometheus scrape"
ctest --preset ci -L slow

stage "one minute of the soak: no failed request, no growth"
QM_BINARY=build/ci/quillmoor SOAK_OUT=build/ci/soak scripts/soak.sh 1

stage "sanitizer builds"
scripts/test-sanitizers.sh

stage "fuzz targets, briefly"
fuzz/run.sh 10

stage "browser tests"
QM_BINARY=build/ci/quillmoor e2e/run.sh

stage "browser tests through nginx and haproxy over HTTPS and HTTP/2"
# Bounded: a browser that hangs on a loaded machine ends the stage, not the run's time.
timeout -k 60 900 scripts/front.sh build/ci/quillmoor

stage "the site owner's loop: scripts/dev.sh on a copy of the tree, edited under the browser"
# Bounded like the stage before: the copy's first build is most of it.
timeout -k 60 900 node --test --test-timeout=600000 e2e/devloop/*.test.mjs

stage "three instances behind haproxy: a rolling restart loses no request"
cluster=$(scripts/cluster.sh build/ci/quillmoor)
echo "$cluster"
for want in '^exit statuses after SIGTERM in the rolling restart: 0 0 0$' \
            '^steady +requests=[1-9][0-9]* failed=0 ' '^rolling +requests=[1-9][0-9]* failed=0 '; do
  grep -Eq "$want" <<<"$cluster" || { echo "cluster: expected a line matching $want" >&2; exit 1; }
done
stage "all done"
