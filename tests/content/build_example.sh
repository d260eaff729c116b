#!/usr/bin/env bash
# tests/content/build_example.sh SOURCE BUILD GENERATOR: builds the server of the example site
# (examples/content) into BUILD, as README's "Writing the site's content" has the owner do it,
# with warnings as errors like the ci build.
set -euo pipefail
src=$1 out=$2 generator=$3
cmake -S "$src" -B "$out" -G "$generator" -DCMAKE_BUILD_TYPE=Release -DQM_WERROR=ON \
  -DQM_CONTENT_DIR=examples/content -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=OFF >/dev/null
# At the lowest priority: the tests that run beside it include some that time the server.
nice -n 19 cmake --build "$out" --target quillmoor -j"$(nproc)"
