#!/usr/bin/env bash
# Installs what is missing, builds the server and the console client, and runs the server on
# port 8080. Chat from another terminal with build/release/client/chat-client YOUR_NAME.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCHAT_TESTS=OFF -DCHAT_BENCH=OFF >/dev/null
cmake --build build/release --target chat-server chat-client
echo "run.sh: to chat, in another terminal: build/release/client/chat-client YOUR_NAME" >&2
exec build/release/server/chat-server
