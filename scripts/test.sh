#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the whole suite built with
# g++, the whole suite again built with clang and AddressSanitizer + UndefinedBehaviorSanitizer,
# then the stream decoder's fuzz target for a bounded time on its seed corpus, and last the
# Python client's tests against the built server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --fuzz
jobs=$(nproc)

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs"

cmake -S . -B build/sanitize -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCHAT_SANITIZE=ON -DCHAT_BENCH=OFF >/dev/null
cmake --build build/sanitize -j "$jobs"
ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

fuzz/run.sh 60

# --- The Python client (clients/python), against the chat-server built above. ---
# Its tests start the server on port 8080; they run after every ctest run has ended, so no
# other test holds that port.
CHAT_SERVER=build/test/server/chat-server /usr/bin/python3 -m pytest clients/python -q
