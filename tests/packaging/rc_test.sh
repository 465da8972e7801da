#!/usr/bin/env bash
# The rc.d script, run as service(8) would, against stand-ins for rc.subr and daemon(8):
# enable NO refuses, start runs the broker with the configured address (a TCP address or a
# Unix socket's path), status, stop ends it with status 0, and a start that cannot listen fails
# with status 1 and one line.
#
#   rc_test.sh TEMPLATE BROKER
set -u
template=$1
broker=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
port=9762
taken=9763
failures=0
passes=0
pids=()

cleanup() {
  local pid
  [ -s "$work/run/zelkovar_console/zelkovar_console.pid" ] &&
    pids+=("$(cat "$work/run/zelkovar_console/zelkovar_console.pid")")
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { passes=$((passes + 1)); }
expect() { # NAME CONDITION...
  local name=$1
  shift
  if "$@"; then pass; else fail "$name"; fi
}

answers() { nc -z -w 2 127.0.0.1 "$1" >/dev/null 2>&1; }
answers_unix() { nc -z -U -w 2 "$1" >/dev/null 2>&1; }

# Waits, bounded, until CONDITION... holds.
wait_for() {
  local i
  for ((i = 0; i < 100; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

for p in $port $taken; do
  if answers "$p"; then
    echo "FAIL: 127.0.0.1:$p is taken by another process; stop it and run again"
    exit 1
  fi
done

# The script as the port installs it, its fixed paths moved into the work folder.
mkdir -p "$work/run"
sed -e "s|/etc/rc.subr|$here/rc.subr|" -e "s|/usr/sbin/daemon|$here/daemon|" \
  -e "s|%%PREFIX%%/sbin/zelkovar-console|$broker|" -e "s|/var/run/|$work/run/|g" \
  "$template" >"$work/zelkovar_console"
export RC_CONF=$work/rc.conf SYSLOG=$work/syslog
: >"$SYSLOG"
pidfile=$work/run/zelkovar_console/zelkovar_console.pid

# service NAME ARGS: runs the script, keeping status, stdout and stderr.
service() {
  sh "$work/zelkovar_console" "$@" >"$work/out" 2>"$work/err"
  status=$?
}
lines() { local n; n=$(wc -l <"$1"); echo $((n)); }

# Not enabled: refused, nothing started.
service start
expect "start while not enabled: $(cat "$work/out" "$work/err")" \
  grep -q "^Cannot 'start' zelkovar_console. Set zelkovar_console_enable to YES" "$work/out"
expect "nothing started while not enabled" test ! -e "$pidfile"

cat >"$RC_CONF" <<CONF
zelkovar_console_enable=YES
zelkovar_console_listen=127.0.0.1:$port
zelkovar_console_user=$(id -un)
zelkovar_console_group=$(id -gn)
CONF

service start
expect "start: status $status, $(cat "$work/out" "$work/err")" test "$status" = 0
expect "start answers on the configured address" answers $port
pid=$(cat "$pidfile" 2>/dev/null)
expect "broker's command line: $(ps -o args= -p "${pid:-0}")" \
  test "$(ps -o args= -p "${pid:-0}")" = "$broker -listen 127.0.0.1:$port"
for dir in zelkovar-oci zelkovar-jail; do
  expect "$dir made for the group: $(ls -ld "$work/run/$dir")" \
    test "$(stat -c '%a %G' "$work/run/$dir" 2>/dev/null || stat -f '%Lp %Sg' "$work/run/$dir")" = "750 $(id -gn)"
done

service status
expect "status while running: $status, $(cat "$work/out")" \
  test "$status" = 0 -a "$(cat "$work/out")" = "zelkovar_console is running as pid $pid."

service start
expect "second start refused: $status" test "$status" = 1

service stop
expect "stop: status $status, $(cat "$work/out" "$work/err")" test "$status" = 0
expect "broker gone after stop" wait_for test ! -e "$pidfile"
expect "broker's exit status on SIGTERM: $(cat "$SYSLOG.status" 2>/dev/null)" \
  wait_for grep -qx 0 "$SYSLOG.status"
expect "nothing logged: $(cat "$SYSLOG")" test ! -s "$SYSLOG"

service status
expect "status after stop: $status" test "$status" = 1

# A Unix socket in the script's own folder: start answers there, the socket is the user's and
# group's only, and stop removes it. A socket another broker answers on refuses the start.
sock=$work/run/zelkovar_console/admin.sock
sed -i.bak "s|^zelkovar_console_listen=.*|zelkovar_console_listen=$sock|" "$RC_CONF"
service start
expect "start on a socket: status $status, $(cat "$work/out" "$work/err")" test "$status" = 0
expect "start answers on the socket" answers_unix "$sock"
expect "socket mode: $(ls -l "$sock" 2>&1)" \
  test "$(stat -c %a "$sock" 2>/dev/null || stat -f %Lp "$sock")" = 660
pid=$(cat "$pidfile" 2>/dev/null)
expect "broker's command line on a socket: $(ps -o args= -p "${pid:-0}")" \
  test "$(ps -o args= -p "${pid:-0}")" = "$broker -listen $sock"
service stop
expect "stop on a socket: status $status" test "$status" = 0
expect "socket removed at stop" wait_for test ! -e "$sock"
"$broker" -listen "$sock" 2>/dev/null &
other=$!
pids+=("$other")
wait_for answers_unix "$sock" || fail "broker on $sock not listening"
service start
expect "start on a socket in use: status $status, $(cat "$work/err")" \
  test "$status" = 1 -a -n "$(grep 'already in use' "$work/err")"
kill "$other"
wait "$other"
sed -i.bak "s|^zelkovar_console_listen=.*|zelkovar_console_listen=127.0.0.1:$port|" "$RC_CONF"

# An occupied port: status 1, one line, no broker left behind.
"$broker" -listen 127.0.0.1:$taken 2>/dev/null &
pids+=($!)
wait_for answers $taken || fail "broker on $taken not listening"
sed -i.bak "s|:$port|:$taken|" "$RC_CONF"
service start
expect "start on a taken port: status $status" test "$status" = 1
expect "start on a taken port: one line, $(cat "$work/err")" \
  test "$(lines "$work/err")" = 1 -a -n "$(grep 'already in use' "$work/err")"
expect "no broker after a taken port" test ! -s "$pidfile"

# An address the broker cannot listen on: it exits, its fatal line reaches the log once, and
# nothing restarts it.
sed -i.bak "s|127.0.0.1:$taken|256.0.0.1:$port|" "$RC_CONF"
rm -f "$SYSLOG.status"
service start
expect "start that cannot listen: status $status" test "$status" = 1
expect "start that cannot listen: one line, $(cat "$work/err")" \
  test "$(lines "$work/err")" = 1 -a -n "$(grep 'did not start' "$work/err")"
expect "broker's exit status when it cannot listen" wait_for grep -qx 1 "$SYSLOG.status"
expect "one fatal line in the log: $(cat "$SYSLOG")" test "$(lines "$SYSLOG")" = 1 -a -n \
  "$(grep -E '^zelkovar_console: [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} the console is not open$' "$SYSLOG")"

echo "$passes passed, $failures failed"
[ "$failures" = 0 ]
