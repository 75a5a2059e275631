#!/usr/bin/env bash
# Installs what is missing, builds the server and runs it on port 8080.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCHAT_TESTS=OFF -DCHAT_BENCH=OFF >/dev/null
cmake --build build/release --target chat-server
exec build/release/server/chat-server
