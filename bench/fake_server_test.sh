#!/usr/bin/env bash
# chat-bench against its own fake server on a free loopback port: every call answered.
set -u
bench="$1"
out=$(mktemp)
"$bench" --fake-server -p 0 -d 120 >"$out" &
fake=$!
trap 'kill "$fake" 2>/dev/null; wait "$fake" 2>/dev/null; rm -f "$out"' EXIT
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^fake server on 127.0.0.1:\([0-9]*\)$/\1/p' "$out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the fake server did not start"; exit 1; }
"$bench" -p "$port" -t poll,send -c 20 -n 20000 -P 8 -d 60 -q
