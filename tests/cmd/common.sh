# What the command's tests share: counting checks, waiting for a condition, and loopback
# addresses. Sourced by bash.
# shellcheck shell=bash

failures=0
passes=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { passes=$((passes + 1)); }

# Waits, bounded, until CONDITION... holds.
wait_for() {
  for _ in $(seq 200); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

# Whether something accepts on 127.0.0.1:$1.
answers_tcp() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Whether something accepts on the Unix socket at $1.
answers_unix() { socat -u OPEN:/dev/null "UNIX-CONNECT:$1" 2>/dev/null; }

# A loopback port that nothing listens on, below the ranges that Linux (from 32768) and
# FreeBSD (from 10000) hand out for port 0 and outgoing connections, where the other tests'
# listeners are; never the default one.
free_port() {
  local port
  for _ in $(seq 100); do
    port=$((1024 + RANDOM % 8976))
    [ "$port" != 9752 ] && ! answers_tcp "$port" && { echo "$port"; return 0; }
  done
  return 1
}
