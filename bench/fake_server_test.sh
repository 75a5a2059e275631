#!/usr/bin/env bash
# chat-bench against its own fake server on a free loopback port: every call answered.
set -u
source "$(dirname "$0")/servers.sh"
bench="$1"
out=$(mktemp)
"$bench" --fake-server -p 0 -d 120 >"$out" &
fake=$!
trap 'kill "$fake" 2>/dev/null; wait "$fake" 2>/dev/null; rm -f "$out"' EXIT
port=$(printed_port "$out") || { echo "the fake server did not start"; exit 1; }
"$bench" -p "$port" -t poll,send -c 20 -n 20000 -P 8 -d 60 -q
