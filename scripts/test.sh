#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit and end-to-end
# tests, then the decoder's fuzz target for a bounded time on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --fuzz
jobs=$(nproc)

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs"

if [ -f fuzz/run.sh ]; then
  fuzz/run.sh 60
fi
