# Sourced by the bench scripts and their tests: waiting for the servers they start in the
# background. Messages name the script that sourced this.

# Whether something listens on 127.0.0.1:$1.
port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Waits up to 60 s for a listener on port $1, whose process $2 must stay alive; exits the
# script when there is none.
wait_port() {
  for _ in $(seq 600); do
    port_busy "$1" && return 0
    kill -0 "$2" 2>/dev/null || { echo "${0##*/}: the server on port $1 exited" >&2; exit 1; }
    sleep 0.1
  done
  echo "${0##*/}: nothing listens on port $1 after 60 s" >&2
  exit 1
}

# Waits up to 10 s for the line "... on 127.0.0.1:PORT" that a server started in the background
# writes to file $1, and prints PORT; fails when none came.
printed_port() {
  local port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/^.* on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$1")
    [ -n "$port" ] && { echo "$port"; return 0; }
    sleep 0.1
  done
  return 1
}
