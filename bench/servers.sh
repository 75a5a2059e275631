# Sourced by the bench's test scripts. printed_port FILE: waits up to 10 s for the line
# "... on 127.0.0.1:PORT" that a server started in the background writes to FILE, and prints
# PORT; fails when none came.
printed_port() {
  local port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/^.* on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$1")
    [ -n "$port" ] && { echo "$port"; return 0; }
    sleep 0.1
  done
  return 1
}
