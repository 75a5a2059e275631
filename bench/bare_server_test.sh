#!/usr/bin/env bash
# chat-bare-server in both designs against chat-bench's inline PING on a free loopback port:
# every call answered, one and many in flight, and connections that leave without reading.
set -u
source "$(dirname "$0")/servers.sh"
bench="$1"
bare="$2"
out=$(mktemp)
server=""
trap '[ -n "$server" ] && { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; }; rm -f "$out"' EXIT
for design in "" --ring; do
  : >"$out"
  # shellcheck disable=SC2086
  "$bare" $design -p 0 -d 120 >"$out" &
  server=$!
  port=$(printed_port "$out") || { echo "chat-bare-server ${design:-(epoll)} did not start"; exit 1; }
  "$bench" -p "$port" -t ping -c 1 -n 2000 -d 60 -q || exit 1
  "$bench" -p "$port" -t ping -c 20 -n 20000 -P 16 -d 60 -q || exit 1
  # Peers that send and go without reading, one of them more than its socket takes back; the
  # server serves the next one all the same.
  printf 'PING\r\nPING\r\n' >/dev/tcp/127.0.0.1/"$port"
  yes PING | head -n 2000000 >/dev/tcp/127.0.0.1/"$port"
  "$bench" -p "$port" -t ping -c 5 -n 1000 -d 60 -q || exit 1
  kill "$server"
  wait "$server" 2>/dev/null
  server=""
done
