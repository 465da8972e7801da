#!/usr/bin/env bash
# The rc.d script, run as service(8) would, against stand-ins for rc.subr and daemon(8) and, off
# FreeBSD, for its nc(1) and sockstat(1) (bin/): enable NO refuses. Over a TCP address, a Unix
# socket's path and a path with a blank in it: start runs the broker on that address with the
# configured flags and its folder 0750, status sees it, a second start is refused, stop ends it
# with status 0 and its socket gone. An address another broker listens on refuses the start; a
# start that cannot listen, or a path su(1) cannot carry, fails with status 1 and one line.
# The broker gets the admin's environment and its control socket's path; upgrade moves it to
# its binary in place, same pid and address, and prints its answer, fails with the broker's
# refusal or silence, and without a control socket says to restart.
#
#   rc_test.sh TEMPLATE BROKER
set -u
template=$1
broker=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
failures=0
passes=0
[ "$(uname)" = FreeBSD ] || PATH=$here/bin:$PATH

# The processes this test started, with the command line each ran: at the end, each is stopped
# only if that pid still runs that command, so that no other process is ever signalled.
own_pids=()
own_args=()
own() { own_pids+=("$1"); own_args+=("$(args_of "$1")"); }
args_of() { ps -o args= -p "$1" 2>/dev/null; }
cleanup() {
  local i
  for i in "${!own_pids[@]}"; do
    [ "$(args_of "${own_pids[i]}")" = "${own_args[i]}" ] && kill "${own_pids[i]}"
  done
  wait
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

# Waits, bounded, until CONDITION... holds.
wait_for() {
  local i
  for ((i = 0; i < 100; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# Whether something accepts at ADDRESS, a host:port or a socket's path.
answers() {
  case $1 in
  /*) socat -u OPEN:/dev/null "UNIX-CONNECT:$1" ;;
  *) socat -u OPEN:/dev/null "TCP:$1" ;;
  esac 2>/dev/null
}
# The TCP address that process PID listens on, as sockstat shows it.
tcp_address() { sockstat -46l -P tcp | awk -v pid="$1" '$3 == pid { print $6 }'; }
# Whether the broker under daemon(8) has exited with STATUS; asked anew at each call.
exited_with() { test "$(cat "$SYSLOG.status" 2>/dev/null)" = "$1"; }
# Whether process PID listens on a TCP address; asked anew at each call.
listens_tcp() { test -n "$(tcp_address "$1")"; }
# Starts a broker on ADDRESS by hand, its pid in $hand, and waits until it listens.
hand_broker() {
  "$broker" -listen "$1" 2>/dev/null &
  hand=$!
  own "$hand"
  case $1 in
  /*) wait_for answers "$1" ;;
  *) wait_for listens_tcp "$hand" ;;
  esac || fail "broker on $1 not listening"
}
stop_hand_broker() { kill "$hand" && wait "$hand"; }
# A TCP port that was free a moment ago: the one a broker on port 0 was given.
free_port() {
  hand_broker 127.0.0.1:0
  local address
  address=$(tcp_address "$hand")
  stop_hand_broker
  echo "${address##*:}"
}
# Whether process PID's environment holds VARIABLE=VALUE.
has_env() {
  if [ -r "/proc/$1/environ" ]; then
    tr '\0' '\n' <"/proc/$1/environ"
  else
    procstat -h -e "$1" | tr ' ' '\n'
  fi | grep -qxF "$2"
}
# Whether a Unix socket listens at PATH, a path without blanks; asked anew at each call.
listens_unix() { sockstat -l -u | awk -v path="$1" '$NF == path { found = 1 } END { exit !found }'; }
# shellcheck disable=SC2012 # the portable way to a file's mode, owner and group
mode_of() { ls -ld "$1" 2>/dev/null | awk '{ print substr($1, 1, 10), $3, $4 }'; }
lines() { local n; n=$(wc -l <"$1"); echo $((n)); }

# The script as the port installs it, its fixed paths moved into the work folder.
mkdir -p "$work/run"
sed -e "s|/etc/rc.subr|$here/rc.subr|" -e "s|/usr/sbin/daemon|$here/daemon|" \
  -e "s|%%PREFIX%%/sbin/zelkovar-console|$broker|" -e "s|/var/run/|$work/run/|g" \
  "$template" >"$work/zelkovar_console"
export RC_CONF=$work/rc.conf SYSLOG=$work/syslog
rundir=$work/run/zelkovar_console
pidfile=$rundir/zelkovar_console.pid
control=$rundir/control.sock
user=$(id -un)
group=$(id -gn)
version=$("$broker" -version)

# service ARGS: runs the script, keeping status, stdout and stderr.
service() {
  sh "$work/zelkovar_console" "$@" >"$work/out" 2>"$work/err"
  status=$?
}
# configure LISTEN [FLAGS]: the service enabled on LISTEN, run as this user and group.
configure() {
  cat >"$RC_CONF" <<CONF
zelkovar_console_enable=YES
zelkovar_console_listen='$1'
zelkovar_console_flags='${2:-}'
zelkovar_console_user=$user
zelkovar_console_sockgroup=$group
zelkovar_console_env=ZC_ADMIN_SET=kept
CONF
  : >"$SYSLOG"
  rm -f "$SYSLOG.status"
}

# upgrade_refused WHY: upgrade without a control socket fails with one line saying to restart.
upgrade_refused() {
  service upgrade
  expect "upgrade $1: status $status, $(cat "$work/out" "$work/err")" \
    test "$status" = 1 -a ! -s "$work/out" -a "$(lines "$work/err")" = 1 -a \
    -n "$(grep "service zelkovar_console restart" "$work/err")"
}

# Not enabled: refused, nothing started.
service start
expect "start while not enabled: $(cat "$work/out" "$work/err")" \
  grep -q "^Cannot 'start' zelkovar_console. Set zelkovar_console_enable to YES" "$work/out"
expect "nothing started while not enabled" test ! -e "$pidfile"

port=$(free_port)
# LISTEN|FLAGS: each address form, and flags that must reach the broker, not daemon(8).
for row in "127.0.0.1:$port|-version=false" "$rundir/admin.sock|" "$rundir/admin console.sock|"; do
  address=${row%|*}
  flags=${row#*|}
  configure "$address" "$flags"
  service start
  expect "start on $address: status $status, $(cat "$work/out" "$work/err")" test "$status" = 0
  pid=$(cat "$pidfile" 2>/dev/null)
  [ -n "$pid" ] && own "$pid"
  expect "$address answers" answers "$address"
  want="$broker -listen $address${flags:+ $flags}"
  expect "broker's command line: '$(args_of "${pid:-0}")', want '$want'" \
    test "$(args_of "${pid:-0}")" = "$want"
  for variable in ZC_ADMIN_SET=kept "ZELKOVAR_CONSOLE_CONTROL=$control"; do
    expect "$variable in the broker's environment" has_env "${pid:-0}" "$variable"
  done
  expect "control socket: $(mode_of "$control")" \
    test "$(mode_of "$control")" = "srw------- $user $group"
  expect "run folder: $(mode_of "$rundir")" test "$(mode_of "$rundir")" = "drwxr-x--- $user $group"
  case $address in
  /*)
    expect "socket: $(mode_of "$address")" test "$(mode_of "$address")" = "srw-rw---- $user $group"
    expect "nc -z -U fails on a live socket, as FreeBSD's does" test "$(
      nc -z -U "$address" >/dev/null 2>&1
      echo $?
    )" = 1
    ;;
  *)
    for dir in zelkovar-oci zelkovar-jail; do
      expect "$dir made for the group: $(mode_of "$work/run/$dir")" \
        test "$(mode_of "$work/run/$dir")" = "drwxr-x--- $user $group"
    done
    ;;
  esac

  service status
  expect "status on $address: $status, $(cat "$work/out")" \
    test "$status" = 0 -a "$(cat "$work/out")" = "zelkovar_console is running as pid $pid."
  service start
  expect "second start on $address: $status, $(cat "$work/err")" \
    test "$status" = 1 -a "$(cat "$work/err")" = "zelkovar_console already running? (pid=$pid)."

  service upgrade
  expect "upgrade on $address: status $status, $(cat "$work/out" "$work/err")" \
    test "$status" = 0 -a "$(cat "$work/out")" = "ok $version consoles=0 viewers=0 closed=0"
  service status
  expect "status after upgrade on $address: $(cat "$work/out")" \
    test "$status" = 0 -a "$(cat "$work/out")" = "zelkovar_console is running as pid $pid."
  expect "$address answers after upgrade" answers "$address"

  service stop
  expect "stop on $address: status $status, $(cat "$work/out" "$work/err")" test "$status" = 0
  expect "broker gone after stop" wait_for test ! -e "$pidfile"
  expect "broker's exit status on SIGTERM: $(cat "$SYSLOG.status" 2>/dev/null)" \
    wait_for exited_with 0
  expect "nothing logged: $(cat "$SYSLOG")" test ! -s "$SYSLOG"
  for socket in "$address" "$control"; do
    case $socket in
    /*) expect "$socket and its lock removed at stop: $(ls "$rundir")" \
      test ! -e "$socket" -a ! -e "$socket.lock" ;;
    esac
  done
  service status
  expect "status after stop on $address: $status" test "$status" = 1
  upgrade_refused "after stop on $address"
done

# An address another broker listens on: status 1, one line, no broker started.
for address in 127.0.0.1:0 "$rundir/admin.sock"; do
  hand_broker "$address"
  [ "$address" = 127.0.0.1:0 ] && address=127.0.0.1:$(tcp_address "$hand" | sed 's/.*://')
  configure "$address"
  service start
  expect "start on $address in use: status $status" test "$status" = 1
  expect "start on $address in use: one line, $(cat "$work/err")" \
    test "$(lines "$work/err")" = 1 -a -n "$(grep 'already in use' "$work/err")"
  expect "no broker after $address in use" test ! -s "$pidfile"
  expect "the other broker still answers on $address" answers "$address"
  upgrade_refused "with a broker on $address that has no control socket"
  stop_hand_broker
done

# An address the broker cannot listen on, or a socket in a folder that does not exist: it
# exits, its fatal line reaches the log once, and nothing restarts it.
for address in "256.0.0.1:$port" "$work/missing/admin.sock"; do
  configure "$address"
  service start
  expect "start on $address that cannot listen: status $status" test "$status" = 1
  expect "start on $address that cannot listen: one line, $(cat "$work/err")" \
    test "$(lines "$work/err")" = 1 -a -n "$(grep 'did not start' "$work/err")"
  expect "broker's exit status when it cannot listen on $address" \
    wait_for exited_with 1
  expect "one fatal line in the log: $(cat "$SYSLOG")" test "$(lines "$SYSLOG")" = 1 -a -n \
    "$(grep -E '^zelkovar_console: [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} the console is not open$' "$SYSLOG")"
done

# A path that su(1)'s shell would read otherwise: refused before anything runs.
configure "$rundir/a\$HOME.sock"
service start
expect "start on a path with a \$: status $status, $(cat "$work/err")" \
  test "$status" = 1 -a "$(lines "$work/err")" = 1 -a -n "$(grep 'cannot pass' "$work/err")"
expect "no broker for a path with a \$" test ! -e "$pidfile"

# ANSWER|STATUS: a control socket's answer, printed as it came, and the status it gives; no
# answer at all fails with a line of its own.
configure "$rundir/admin.sock"
cat >"$work/control" <<'CONTROL'
#!/bin/sh
IFS= read -r request
printf '%s\n' "$request" >"$REQUEST"
[ -z "$ANSWER" ] || printf '%s\n' "$ANSWER"
CONTROL
chmod +x "$work/control"
for row in "ok 0.2.0 consoles=2 viewers=3 closed=1|0" "refused an upgrade is under way|1" \
  "failed the new binary exited with status 1|1" "|1"; do
  answer=${row%|*}
  ANSWER=$answer REQUEST=$work/request socat "UNIX-LISTEN:$control" "EXEC:$work/control" &
  fake=$!
  own "$fake"
  wait_for listens_unix "$control" || fail "control socket for '$answer' not listening"
  service upgrade
  expect "upgrade answered '$answer': status $status, $(cat "$work/out" "$work/err")" \
    test "$status" = "${row#*|}" -a "$(cat "$work/out")" = "$answer"
  expect "upgrade's request: $(cat "$work/request")" test "$(cat "$work/request")" = "upgrade 1"
  [ -n "$answer" ] || expect "upgrade unanswered: $(cat "$work/err")" \
    test "$(lines "$work/err")" = 1 -a -n "$(grep 'no answer' "$work/err")"
  kill "$fake" 2>/dev/null
  wait "$fake"
  rm -f "$work/request" "$control"
done

echo "$passes passed, $failures failed"
[ "$failures" = 0 ]
