#!/usr/bin/env bash
# The command as a process: exit statuses and the exact bytes it writes; its Unix-socket
# listener; running out of descriptors.
set -u
bin=$1
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
failures=0
passes=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { passes=$((passes + 1)); }

# check NAME WANT_STATUS WANT_STDOUT WANT_STDERR -- ARGS...
check() {
  local name=$1 status=$2 out=$3 err=$4
  shift 5
  "$bin" "$@" >"$work/out" 2>"$work/err"
  local got=$?
  [ "$got" = "$status" ] || { fail "$name: status $got, want $status"; return; }
  [ "$(cat "$work/out"; echo .)" = "$out." ] || { fail "$name: stdout $(od -c "$work/out")"; return; }
  [ "$(cat "$work/err"; echo .)" = "$err." ] || { fail "$name: stderr $(od -c "$work/err")"; return; }
  pass
}

# Waits, bounded, until something accepts on 127.0.0.1:$1.
wait_listening() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# Whether something accepts on the Unix socket at $1.
answers_unix() { socat -u OPEN:/dev/null "UNIX-CONNECT:$1" 2>/dev/null; }

# Waits, bounded, until CONDITION... holds.
wait_for() {
  for _ in $(seq 200); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

usage=$(printf 'Usage of %s:\n  -listen string\n    \ttcp address the admin site dials (default "127.0.0.1:9752")\n  -version\n    \tprint the version and exit\n' "$bin")
usage="$usage
"
fatal_re='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} the console is not open$'

check "version" 0 $'0.1.0\n' "" -- -version
check "version ignores an empty listen" 0 $'0.1.0\n' "" -- -listen= --version=true
check "version ignores a bad listen" 0 $'0.1.0\n' "" -- -version -listen 256.0.0.1:1
check "help" 0 "" "$usage" -- -h
check "help, two dashes" 0 "" "$usage" -- --help
check "undefined flag" 2 "" "flag provided but not defined: -nosuchflag
$usage" -- -nosuchflag
check "missing value" 2 "" "flag needs an argument: -listen
$usage" -- -listen

# Fatal failures: the one line with the local date and time, status 1. A port that does not
# fit in 16 bits is not reduced to one that does (a broker listening would time out here).
for args in "-listen=" "-listen=256.1.1.1:80" "-listen=127.0.0.1:http-nope" \
  "-listen=127.0.0.1:65536" "-listen=127.0.0.1:99999" "-listen=127.0.0.1:4294967377" \
  "-listen=127.0.0.1:-1" "-listen=127.0.0.1:+65536"; do
  timeout 10 "$bin" $args >"$work/out" 2>"$work/err"
  status=$?
  if [ "$status" = 1 ] && [ ! -s "$work/out" ] && [ "$(wc -l <"$work/err")" -eq 1 ] &&
    grep -Eq "$fatal_re" "$work/err"; then pass; else fail "fatal for '$args': status $status, $(cat "$work/err")"; fi
done

# Default address: loopback 9752 only; a silent admin site is closed; SIGTERM ends quietly.
# A non-flag argument stops parsing, so the -listen behind it is ignored. Another process on
# 9752 or 9753 (a broker left running) would answer in the broker's place: say so instead.
for port in 9752 9753 9754; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "FAIL: 127.0.0.1:$port is taken by another process; stop it and run again"
    exit 1
  fi
done
"$bin" stray -listen=127.0.0.1:1 >"$work/out" 2>"$work/err" &
pid=$!
if wait_listening 9752 && kill -0 "$pid" 2>/dev/null; then pass; else fail "default address not listening"; fi
if ss -ltn 2>/dev/null | grep -q ' 127.0.0.1:9752 '; then pass; elif command -v ss >/dev/null; then fail "not bound to 127.0.0.1 only"; fi

# Another broker on the same address fails with the fatal line.
"$bin" >/dev/null 2>"$work/err2"
[ $? = 1 ] && grep -Eq "$fatal_re" "$work/err2" && pass || fail "address in use: $(cat "$work/err2")"

exec 3<>/dev/tcp/127.0.0.1/9752
if timeout 10 cat <&3 >/dev/null; then pass; else fail "silent admin site not closed"; fi
exec 3<&-

# An admin site that has joined (a console that cannot be opened is refused; one that stays
# in its admission) is still connected when SIGTERM comes.
exec 4<>/dev/tcp/127.0.0.1/9752
kill -TERM "$pid"
wait "$pid"
status=$?
[ "$status" = 0 ] && [ ! -s "$work/out" ] && [ ! -s "$work/err" ] && pass ||
  fail "SIGTERM: status $status, stdout '$(cat "$work/out")', stderr '$(cat "$work/err")'"
exec 4<&-

# SIGINT while waiting for a connection.
"$bin" -listen 127.0.0.1:9753 >"$work/out" 2>"$work/err" &
pid=$!
wait_listening 9753 || fail "-listen as next argument not honoured"
kill -INT "$pid"
wait "$pid"
status=$?
[ "$status" = 0 ] && [ ! -s "$work/out" ] && [ ! -s "$work/err" ] && pass ||
  fail "SIGINT: status $status, stderr '$(cat "$work/err")'"

# An echo console, inside a console socket directory, for the joins below.
mkdir -p /var/run/zelkovar-oci
console_dir=$(mktemp -d /var/run/zelkovar-oci/command-test-XXXXXX)
console=$console_dir/echo.sock
socat "UNIX-LISTEN:$console,fork" EXEC:cat 2>/dev/null &
wait_for answers_unix "$console" || fail "echo console not listening"
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work" "$console_dir"' EXIT

# The Unix-domain listener: an absolute path. Everyone may search the folder, so that the
# socket's own mode is what keeps others out.
chmod 0755 "$work"
sock=$work/admin.sock
"$bin" -listen "$sock" >"$work/out" 2>"$work/err" &
pid=$!
wait_for answers_unix "$sock" || fail "not listening on $sock"
[ "$(ls -l "$sock" | cut -c1-10)" = srw-rw---- ] && pass || fail "socket mode: $(ls -l "$sock")"

# A join through it: what the viewer types comes back from the console.
coproc VIEWER { exec socat - "UNIX-CONNECT:$sock"; }
# shellcheck disable=SC2153 # coproc sets it
viewer_pid=$VIEWER_PID
printf 'jail unix echo %s\nthrough the socket\n' "$console" >&"${VIEWER[1]}"
IFS= read -r -t 10 got <&"${VIEWER[0]}"
[ "${got:-}" = "through the socket" ] && pass || fail "join through the Unix socket: '${got:-}'"

# Another user outside the broker's group is refused; in the group, it connects.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  as_nobody() { setpriv --reuid=nobody --regid="$(id -g nobody)" "$@" socat -u OPEN:/dev/null "UNIX-CONNECT:$sock" 2>&1; }
  refused=$(as_nobody --clear-groups) && fail "another user connected" ||
    { grep -q "Permission denied" <<<"$refused" && pass || fail "another user: $refused"; }
  member=$(as_nobody --groups="$(id -g)") && pass || fail "a member of the group: $member"
else
  echo "skipped: a user outside the group (needs root and setpriv)"
fi

# A second broker on the live socket fails with the fatal line and leaves the first answering.
"$bin" -listen "$sock" >/dev/null 2>"$work/err2"
[ $? = 1 ] && grep -Eq "$fatal_re" "$work/err2" && answers_unix "$sock" && pass ||
  fail "second broker on a live socket: $(cat "$work/err2")"

# A broker killed outright leaves its socket behind; the next one replaces it.
{ kill -KILL "$pid" "$viewer_pid" && wait "$pid" "$viewer_pid"; } 2>/dev/null
[ -S "$sock" ] && ! answers_unix "$sock" || fail "no stale socket after SIGKILL"
"$bin" -listen "$sock" >"$work/out" 2>"$work/err" &
pid=$!
wait_for answers_unix "$sock" && pass || fail "stale socket not replaced: $(cat "$work/err")"

# SIGTERM removes the socket; nothing is written.
kill -TERM "$pid"
wait "$pid"
status=$?
[ "$status" = 0 ] && [ ! -e "$sock" ] && [ ! -s "$work/out" ] && [ ! -s "$work/err" ] && pass ||
  fail "SIGTERM on the Unix socket: status $status, $(ls -l "$sock" 2>&1), $(cat "$work/err")"

# Out of descriptors: a broker allowed a few dozen more than its event loops take, flooded by
# as many admin sites that each join the echo console, stays up, and its first viewer keeps its
# bytes; once the flood has gone, it accepts again.
limit=$((64 + 4 * $(nproc 2>/dev/null || sysctl -n hw.ncpu)))
(ulimit -n "$limit" && exec "$bin" -listen 127.0.0.1:9754) 2>"$work/err" &
pid=$!
wait_listening 9754 || fail "broker limited to $limit descriptors not listening"
# Opens a connection, its descriptor in fd, and sends the flood console's admission line and
# then $1.
join_flood() {
  exec {fd}<>/dev/tcp/127.0.0.1/9754 || return 1
  printf 'jail flood echo %s\n%s' "$console" "${1:-}" >&"$fd"
}
got='' viewer=''
join_flood $'first\n' 2>/dev/null && viewer=$fd && IFS= read -r -t 10 got <&"$viewer"
[ "$got" = first ] || fail "first viewer: '$got'"
flood=()
for _ in $(seq "$limit"); do
  join_flood 2>/dev/null && flood+=("$fd")
done
# FreeBSD has no /proc by default: procstat lists the descriptors there (and the text, cwd and
# root vnodes, which are not numbered).
open_descriptors() {
  if [ -d "/proc/$1/fd" ]; then
    find "/proc/$1/fd" -mindepth 1 -maxdepth 1 | wc -l
  else
    procstat -f "$1" | awk '$3 ~ /^[0-9]+$/' | wc -l
  fi
}
out_of_descriptors() {
  ! kill -0 "$pid" 2>/dev/null || [ "$(open_descriptors "$pid")" -ge "$limit" ]
}
wait_for out_of_descriptors || fail "the flood did not take every descriptor"
got=
{ printf 'during\n' >&"$viewer"; } 2>/dev/null && IFS= read -r -t 10 got <&"$viewer"
kill -0 "$pid" 2>/dev/null && [ "$got" = during ] && pass ||
  fail "out of descriptors: viewer got '$got', $(cat "$work/err")"
for fd in "${flood[@]}"; do exec {fd}>&-; done
got=
join_flood 2>/dev/null && IFS= read -r -t 10 got <&"$fd" && exec {fd}>&-
[ "$got" = first ] && pass || fail "no join once the flood had gone: '$got'"
[ -z "$viewer" ] || exec {viewer}>&-
kill -TERM "$pid" 2>/dev/null
wait "$pid"
status=$?
[ "$status" = 0 ] && [ ! -s "$work/err" ] && pass || fail "flooded broker: status $status, $(cat "$work/err")"

echo "$passes passed, $failures failed"
[ "$failures" = 0 ]
