#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the whole suite built with
# g++, the whole suite again built with clang and AddressSanitizer + UndefinedBehaviorSanitizer,
# the stream decoder's fuzz target for a bounded time on its seed corpus, then the reliability
# steps: the concurrent tests under ThreadSanitizer, the timestamp and connection fuzz targets
# briefly, the hostile-client suite in its short mode against the server binary and against the
# sanitized one, and last the Python client's tests against the built server. The builds here
# treat every warning as an error (CHAT_WERROR) and, under clang, check the lock annotations
# (-Wthread-safety).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test
jobs=$(nproc)

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCHAT_WERROR=ON >/dev/null
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs"
# What lintian said of the two packages, which the package tests made and checked.
cat build/test/packaging/lintian-report.txt

cmake -S . -B build/sanitize -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCHAT_SANITIZE=ON -DCHAT_BENCH=OFF -DCHAT_WERROR=ON >/dev/null
cmake --build build/sanitize -j "$jobs"
ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

fuzz/run.sh 60

# ---- Reliability --------------------------------------------------------------------------
# ThreadSanitizer: the buffer pool, room, listener, log, registry, connection, client and
# type-numbering tests, which run tasks on several threads, the long replies', sent from threads
# beside the loops, and the gateway's, stopped from another thread.
cmake -S . -B build/tsan -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCHAT_TSAN=ON -DCHAT_BENCH=OFF -DCHAT_WERROR=ON >/dev/null
tsan_tests=(base/base_test server/server_test server/room_connection_test server/large_reply_test
            rpc/rpc_test rpc/connection_server_test client/client_test stream/stream_test
            gateway/gateway_test)
cmake --build build/tsan -j "$jobs" --target "${tsan_tests[@]##*/}"
for t in "${tsan_tests[@]}"; do
  echo "== ThreadSanitizer: $t"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "build/tsan/$t" --gtest_brief=1
done

# The timestamp binary form and a whole connection, a minute each.
fuzz/run.sh 60 timestamp_fuzz connection_fuzz

# Misbehaving clients against the real server on port 8080 (it must be free; the tool says so
# plainly and fails when it is not).
build/test/tools/hostile-clients --short --server build/test/server/chat-server
# The same against the server built with the sanitizers, so that a fault a hostile client
# provokes shows as their report; their allocator keeps freed memory aside, so memory figures
# are reported there but not held to their bounds. Not the cases that use up the server's
# descriptors (fd_exhaustion, trickle): the sanitizers' check of a virtual call on a type it has
# not met yet opens a pipe, which fails then, and reports a sound object as having an invalid
# vptr, whatever the program.
build/sanitize/tools/hostile-clients --short --sanitized --server build/sanitize/server/chat-server \
  --web build/sanitize/gateway/chat-web never_reads huge_message garbage cut_off reset_in_flight \
  idle_10k history_50 descriptor_flood unread_small unread_small_web

# --- The Python client (clients/python), against the chat-server built above. ---
# Its tests start the server on port 8080; they run after every ctest run has ended, so no
# other test holds that port.
CHAT_SERVER=build/test/server/chat-server /usr/bin/python3 -m pytest clients/python -q

# --- The TypeScript client and the page (clients/typescript), against the chat-server and
# chat-web built above: the encoding, the calls over TCP and through chat-web, and the page in
# headless chromium with the console client. They type-check first. They start the server on
# port 8080 (checked free first: the step stops with a plain message when it is not) and stop
# every process they start by its pid.
CHAT_SERVER=build/test/server/chat-server CHAT_WEB=build/test/gateway/chat-web \
  node clients/typescript/test/run.mjs
