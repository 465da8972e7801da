#!/usr/bin/env bash
# The upgrade in place, on the command as a process: the control socket's line, answers and
# peer check; the switch to the binary found at the broker's own path (same pid, the listener
# and its queue kept, a viewer and its console kept, admission lines under way carried, nothing
# refused, descriptors flat); the
# refusals that leave the old image serving; the way back from a binary that cannot read the
# state; a state that cannot be read at all; and a stop in the middle of a probe.
#
#   upgrade_test.sh BROKER
# shellcheck disable=SC2015 # pass always succeeds: A && pass || fail is an if-else here
set -u
# A write to a connection the broker closed fails, and is reported, rather than ending the test.
trap '' PIPE
built=$1
work=$(mktemp -d)
# shellcheck source=tests/cmd/common.sh
. "$(dirname "$0")/common.sh"

# The processes this test started; each is stopped at the end only if it is still its own.
own_pids=()
cleanup() {
  local pid
  for pid in "${own_pids[@]}"; do
    kill -0 "$pid" 2>/dev/null && [ "$(ps -o args= -p "$pid" | cut -d' ' -f1)" = "$bin" ] &&
      kill "$pid"
  done
  jobs -p | xargs -r kill 2>/dev/null
  wait
  rm -rf "$work" "$console_dir"
}
trap cleanup EXIT

# The broker runs from a copy of its own, which the test replaces as a package would.
chmod 0700 "$work"
bin=$work/zelkovar-console
cp "$built" "$bin"
control=$work/control.sock

# Asks the broker at $control for LINE and prints its answer.
ask() { printf '%s\n' "$1" | timeout 30 socat -t 30 - "UNIX-CONNECT:$control"; }

# Starts the broker on ADDRESS with the control socket; its pid in $pid.
start_broker() {
  ZELKOVAR_CONSOLE_CONTROL=$control "$bin" -listen "$1" 2>"$work/err" &
  pid=$!
  own_pids+=("$pid")
  wait_for answers_unix "$control" || fail "control socket not made"
}

# A console to join: an echo server on a Unix socket where grants may point.
mkdir -p /var/run/zelkovar-oci
console_dir=$(mktemp -d /var/run/zelkovar-oci/upgrade-test-XXXXXX)
socat "UNIX-LISTEN:$console_dir/echo.sock,fork" EXEC:cat &
echo_pid=$!
wait_for answers_unix "$console_dir/echo.sock" || fail "echo console not up"
# Whether the broker has closed every connection to the echo console: each has a cat of its own.
echo_idle() { ! pgrep -P "$echo_pid" >/dev/null; }

port=$(free_port) || { echo "no free port"; exit 1; }

start_broker "127.0.0.1:$port"
[ "$(file_mode "$control")" = 600 ] && pass || fail "control socket mode $(file_mode "$control")"

# The mode keeps other users out; the line is checked against the peer's credentials as well:
# with the mode opened up, another user's line is refused.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  chmod 0711 "$work"
  chmod 0666 "$control"
  got=$(printf 'upgrade 1\n' |
    timeout 30 setpriv --reuid=65534 --regid=65534 --clear-groups socat -t 30 - "UNIX-CONNECT:$control")
  chmod 0600 "$control"
  chmod 0700 "$work"
  [ "$got" = "refused not permitted" ] && pass || fail "another user's line: '$got'"
fi

# A viewer joined to the echo console crosses with it, on the same connection: what it types
# after the switch is echoed by the same console.
# Joins the echo console over descriptor 5 and reads back WORD.
join_echo() {
  exec 5<>"/dev/tcp/127.0.0.1/$port"
  printf 'terminal up echo %s\n%s\n' "$console_dir/echo.sock" "$1" >&5
  echoes "$1"
}
# Whether the viewer on descriptor 5 reads back WORD.
echoes() {
  local echoed
  read -r -t 10 echoed <&5 && [ "$echoed" = "$1" ]
}
join_echo before && pass || fail "viewer not joined"
answer=$(ask "upgrade 1")
[ "$answer" = "ok 0.1.0 consoles=1 viewers=1 closed=0" ] && pass || fail "first upgrade: '$answer'"
printf 'after\n' >&5
echoes after && pass || fail "viewer not kept by the switch"
exec 5<&-
wait_for echo_idle && pass || fail "console not closed after its last viewer"
kill -0 "$pid" 2>/dev/null && pass || fail "broker gone after the switch"
before=$(open_descriptors "$pid")

# Connections whose admission line is under way cross with the part of it taken so far: one
# line cut in the middle, one not begun; each then joins a console of its own.
exec 6<>"/dev/tcp/127.0.0.1/$port" 7<>"/dev/tcp/127.0.0.1/$port"
printf 'terminal up ech' >&6
answer=$(ask "upgrade 1")
[ "$answer" = "ok 0.1.0 consoles=0 viewers=0 closed=0" ] && pass || fail "upgrade amid admissions: '$answer'"
printf 'o6 %s\nsix\n' "$console_dir/echo.sock" >&6
printf 'terminal up echo7 %s\nseven\n' "$console_dir/echo.sock" >&7
for fd in 6 7; do
  echoed=
  read -r -t 10 echoed <&"$fd"
  want=$([ "$fd" = 6 ] && echo six || echo seven)
  [ "$echoed" = "$want" ] && pass || fail "admission on descriptor $fd across the switch: '$echoed'"
done
exec 6<&- 7<&-
wait_for echo_idle || fail "consoles not closed after their viewers"

# Fifty switches in a row while a client connects without a pause: every connection is taken
# (the listener and its queue cross), the pid stays, and no descriptor is left behind.
(
  while [ ! -e "$work/done" ]; do
    socat -u OPEN:/dev/null "TCP:127.0.0.1:$port" 2>/dev/null || echo refused >>"$work/refused"
  done
) &
hammer=$!
bad=0
for i in $(seq 50); do
  answer=$(ask "upgrade 1")
  [ "$answer" = "ok 0.1.0 consoles=0 viewers=0 closed=0" ] || { bad=1; fail "upgrade $i: '$answer'"; break; }
done
touch "$work/done"
wait "$hammer"
[ "$bad" = 0 ] && pass
[ ! -e "$work/refused" ] && pass || fail "$(wc -l <"$work/refused") connections refused across the switches"
kill -0 "$pid" 2>/dev/null && pass || fail "broker gone after the switches"
after=$(open_descriptors "$pid")
[ "$after" = "$before" ] && pass || fail "descriptors: $before before, $after after the switches"

# A package replaces the binary by a rename: the path now names the new one, which is probed
# and run.
cp "$built" "$work/new" && mv "$work/new" "$bin"
answer=$(ask "upgrade 1")
[ "$answer" = "ok 0.1.0 consoles=0 viewers=0 closed=0" ] && pass || fail "upgrade to a renamed binary: '$answer'"

# Refusals: the old image serves on, its pid and its listener unchanged.
keep=$work/keep
cp "$bin" "$keep"
refuse() { # NAME LINE WANT [PREPARE]
  local name=$1 line=$2 want=$3
  [ -n "${4:-}" ] && eval "$4"
  local got
  got=$(ask "$line")
  [ "$got" = "$want" ] && pass || fail "$name: '$got', want '$want'"
  kill -0 "$pid" 2>/dev/null && answers_tcp "$port" && pass || fail "$name: broker not serving"
  cp "$keep" "$work/new" && mv "$work/new" "$bin"
}
refuse "another protocol" "upgrade 2" "refused unknown protocol"
refuse "another request" "restart" "refused unknown request"
# shellcheck disable=SC2016 # each is run by refuse, where $bin is set
{
  refuse "binary missing" "upgrade 1" "refused probe: No such file or directory" 'rm -f "$bin"'
  refuse "binary fails" "upgrade 1" "refused probe: the new binary failed" \
    'printf "#!/bin/sh\nexit 1\n" >"$bin" && chmod +x "$bin"'
  refuse "unknown formats" "upgrade 1" "refused probe: the new binary reads no state format of this one" \
    'printf "#!/bin/sh\necho formats 99\n" >"$bin" && chmod +x "$bin"'
}

# A new binary that answers the probe but cannot read the state it is handed: the binary before
# is run again, from the file it was opened as at its start, on the state it wrote. Nothing is
# lost on the way there and back: same pid, a viewer still joined to its console, a line under
# way still served, and the answer says why.
# shellcheck disable=SC2016 # the script's own expansions
printf '#!/bin/sh\n[ -n "${ZELKOVAR_CONSOLE_PROBE:-}" ] && exec "%s"\nexec 9<"%s"\nZELKOVAR_CONSOLE_STATE=9 exec "%s" "$@"\n' \
  "$keep" "$work/keep" "$keep" >"$work/new"
chmod +x "$work/new"
mv "$work/new" "$bin"
join_echo there && pass || fail "viewer not joined before the way back"
exec 6<>"/dev/tcp/127.0.0.1/$port"
printf 'terminal up ech' >&6
got=$(ask "upgrade 1")
[ "$got" = "failed restore: not a state" ] && pass || fail "a restore that fails: '$got'"
kill -0 "$pid" 2>/dev/null && pass || fail "broker gone after the way back"
printf 'back\n' >&5
echoes back && pass || fail "viewer not kept across the way back"
exec 5<&-
printf 'o8 %s\neight\n' "$console_dir/echo.sock" >&6
echoed=
read -r -t 10 echoed <&6
[ "$echoed" = eight ] && pass || fail "admission across the way back: '$echoed'"
exec 6<&-
wait_for echo_idle || fail "consoles not closed after their viewers"
cp "$keep" "$work/new" && mv "$work/new" "$bin"
answer=$(ask "upgrade 1")
[ "$answer" = "ok 0.1.0 consoles=0 viewers=0 closed=0" ] && pass || fail "upgrade after the way back: '$answer'"

# A line that does not come within its time is closed without an answer.
got=$( (sleep 3; printf 'upgrade 1\n') | timeout 10 socat -t 10 - "UNIX-CONNECT:$control" 2>/dev/null)
[ -z "$got" ] && pass || fail "slow line answered: '$got'"

# SIGTERM while a probe waits on a binary that hangs: the broker ends at once with status 0 and
# its files gone, and the hanging probe with it.
printf '#!/bin/sh\necho $$ >"%s"\nexec sleep 60\n' "$work/probe.pid" >"$work/new"
chmod +x "$work/new"
mv "$work/new" "$bin"
printf 'upgrade 1\n' | timeout 30 socat -t 30 - "UNIX-CONNECT:$control" >/dev/null &
asker=$!
wait_for test -s "$work/probe.pid" || fail "probe not started"
kill -TERM "$pid"
wait "$pid"
status=$?
[ "$status" = 0 ] && pass || fail "SIGTERM during the probe: status $status"
[ ! -e "$control" ] && [ ! -e "$control.lock" ] && pass || fail "control files left"
wait "$asker"
probe_gone() { ! kill -0 "$(cat "$work/probe.pid")" 2>/dev/null; }
wait_for probe_gone && pass || fail "probe left running"
cp "$keep" "$bin"

# A Unix listener crosses with its file and its lock: a second broker on the path is still
# refused after the switch, and the stop removes both files.
sock_dir=$work/sock
mkdir -m 0750 "$sock_dir"
start_broker "$sock_dir/admin.sock"
inode=$(file_inode "$sock_dir/admin.sock")
answer=$(ask "upgrade 1")
[ "$answer" = "ok 0.1.0 consoles=0 viewers=0 closed=0" ] && pass || fail "unix upgrade: '$answer'"
[ "$(file_inode "$sock_dir/admin.sock")" = "$inode" ] && answers_unix "$sock_dir/admin.sock" && pass ||
  fail "unix socket not kept"
timeout 10 "$bin" -listen "$sock_dir/admin.sock" 2>/dev/null
[ $? = 1 ] && pass || fail "second broker on the path after the switch not refused"
kill -TERM "$pid" && wait "$pid" && [ ! -e "$sock_dir/admin.sock" ] && [ ! -e "$sock_dir/admin.sock.lock" ] &&
  pass || fail "unix stop after the switch"

# A state that cannot be read: the broker starts afresh, on its own listener, and closes the
# descriptor it was handed.
port2=$(free_port) || fail "no second free port"
printf 'not a state' >"$work/state"
exec 7<"$work/state"
ZELKOVAR_CONSOLE_STATE=7 "$bin" -listen "127.0.0.1:$port2" 2>"$work/err" &
cold=$!
own_pids+=("$cold")
exec 7<&-
wait_for answers_tcp "$port2" && pass || fail "no cold start on an unreadable state"
! holds_file "$cold" 7 "$work/state" && pass ||
  fail "the unreadable state's descriptor kept"
kill -TERM "$cold" && wait "$cold" && pass || fail "cold broker's stop"

echo "$passes passed, $failures failed"
[ "$failures" = 0 ]
