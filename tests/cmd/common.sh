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

# The number of descriptors process $1 holds. FreeBSD has no /proc by default: procstat lists
# them there (and the text, cwd and root vnodes, which are not numbered).
open_descriptors() {
  if [ -d "/proc/$1/fd" ]; then
    find "/proc/$1/fd" -mindepth 1 -maxdepth 1 | wc -l
  else
    procstat -f "$1" | awk '$3 ~ /^[0-9]+$/' | wc -l
  fi
}

# Whether process $1 holds descriptor $2 open on the file $3.
holds_file() {
  if [ -d "/proc/$1/fd" ]; then
    [ "$(readlink "/proc/$1/fd/$2")" = "$3" ]
  else
    procstat -f "$1" | awk -v fd="$2" -v path="$3" '$3 == fd && $NF == path { found = 1 } END { exit !found }'
  fi
}

# The permission bits (octal) and the inode of the file at $1, with GNU's stat or BSD's.
file_mode() { stat -c %a "$1" 2>/dev/null || stat -f %Lp "$1"; }
file_inode() { stat -c %i "$1" 2>/dev/null || stat -f %i "$1"; }
