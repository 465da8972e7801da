#!/usr/bin/env bash
# The command as a process: exit statuses and the exact bytes it writes; its Unix-socket
# listener; running out of descriptors.
# shellcheck disable=SC2015 # pass always succeeds: A && pass || fail is an if-else here
set -u
bin=$1
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
# shellcheck source=tests/cmd/common.sh
. "$(dirname "$0")/common.sh"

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

# Connects to the Unix socket at $1 as soon as it answers: socat tries again every 0.1 ms, for
# some seconds at most.
connects_soon() {
  socat -u OPEN:/dev/null "UNIX-CONNECT:$1,retry=50000,interval=0.0001" 2>/dev/null
}

# Waits, bounded, until something accepts on 127.0.0.1:$1.
wait_listening() { wait_for answers_tcp "$1"; }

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

# Whether a broker that ended with status $1 failed as it must: status 1, and the one line with
# the local date and time in $work/$2.err, nothing in $work/$2.out.
failed_fatally() {
  [ "$1" = 1 ] && [ ! -s "$work/$2.out" ] && [ "$(wc -l <"$work/$2.err")" -eq 1 ] &&
    grep -Eq "$fatal_re" "$work/$2.err"
}

# Runs the broker with ARGS..., bounded; whether it failed as it must. Sets status; what it
# wrote stays in $work/fatal.out and $work/fatal.err.
fails_fatally() {
  timeout 10 "$bin" "$@" >"$work/fatal.out" 2>"$work/fatal.err"
  status=$?
  failed_fatally "$status" fatal
}

# Fatal failures. A port that does not fit in 16 bits is not reduced to one that does (a
# broker listening would time out here).
for args in "-listen=" "-listen=256.1.1.1:80" "-listen=127.0.0.1:http-nope" \
  "-listen=127.0.0.1:65536" "-listen=127.0.0.1:99999" "-listen=127.0.0.1:4294967377" \
  "-listen=127.0.0.1:-1" "-listen=127.0.0.1:+65536"; do
  # shellcheck disable=SC2086 # each is one argument, or none
  if fails_fatally $args; then pass; else fail "fatal for '$args': status $status, $(cat "$work/fatal.err")"; fi
done

# Default address: loopback 9752 only. A non-flag argument stops parsing, so the -listen behind
# it is ignored. Another process there (a broker left running) would answer in the broker's
# place: that case is skipped then.
if answers_tcp 9752; then
  echo "skipped: the default address (127.0.0.1:9752 is taken by another process)"
else
  "$bin" stray -listen=127.0.0.1:1 >"$work/out" 2>"$work/err" &
  pid=$!
  if wait_listening 9752 && kill -0 "$pid" 2>/dev/null; then pass; else fail "default address not listening"; fi
  if ss -ltn 2>/dev/null | grep -q ' 127.0.0.1:9752 '; then pass; elif command -v ss >/dev/null; then fail "not bound to 127.0.0.1 only"; fi
  kill -TERM "$pid"
  wait "$pid"
  status=$?
  [ "$status" = 0 ] && [ ! -s "$work/out" ] && [ ! -s "$work/err" ] && pass ||
    fail "SIGTERM on the default address: status $status, stderr '$(cat "$work/err")'"
fi

# A silent admin site is closed; SIGTERM ends quietly. -listen takes its value as the next
# argument too.
port=$(free_port) || fail "no free loopback port"
"$bin" -listen "127.0.0.1:$port" >"$work/out" 2>"$work/err" &
pid=$!
wait_listening "$port" || fail "-listen as next argument not honoured"

# Another broker on the same address fails with the fatal line.
if fails_fatally -listen="127.0.0.1:$port"; then pass; else fail "address in use: $(cat "$work/fatal.err")"; fi

exec 3<>"/dev/tcp/127.0.0.1/$port"
if timeout 10 cat <&3 >/dev/null; then pass; else fail "silent admin site not closed"; fi
exec 3<&-

# An admin site that has joined (a console that cannot be opened is refused; one that stays
# in its admission) is still connected when SIGTERM comes.
exec 4<>"/dev/tcp/127.0.0.1/$port"
kill -TERM "$pid"
wait "$pid"
status=$?
[ "$status" = 0 ] && [ ! -s "$work/out" ] && [ ! -s "$work/err" ] && pass ||
  fail "SIGTERM: status $status, stdout '$(cat "$work/out")', stderr '$(cat "$work/err")'"
exec 4<&-

# SIGINT while waiting for a connection.
port=$(free_port) || fail "no free loopback port"
"$bin" -listen="127.0.0.1:$port" >"$work/out" 2>"$work/err" &
pid=$!
wait_listening "$port" || fail "not listening on 127.0.0.1:$port"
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
# shellcheck disable=SC2012 # no portable stat(1): ls gives the mode on Linux and FreeBSD alike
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
[ "$status" = 0 ] && [ ! -e "$sock" ] && [ ! -e "$sock.lock" ] && [ ! -s "$work/out" ] &&
  [ ! -s "$work/err" ] && pass ||
  fail "SIGTERM on the Unix socket: status $status, $(ls -l "$sock" "$sock.lock" 2>&1), $(cat "$work/err")"

# A SIGTERM that comes as soon as the socket answers still stops the broker quietly, and its
# socket and lock file go with it (not the signal's default action, status 143). The moment is
# short: many rounds.
if [ -n "${ZC_TSAN:-}" ]; then
  echo "skipped: SIGTERM at once (ThreadSanitizer's runtime may drop a signal at a process's start)"
else
  early=0
  for round in $(seq 50); do
    dir=$(mktemp -d "$work/early.XXXXXX")
    "$bin" -listen "$dir/admin.sock" >"$work/out" 2>"$work/err" &
    pid=$!
    connects_soon "$dir/admin.sock" || fail "early SIGTERM, round $round: not listening"
    kill -TERM "$pid"
    wait "$pid"
    status=$?
    if [ "$status" = 0 ] && [ -z "$(ls -A "$dir")" ] && [ ! -s "$work/out" ] && [ ! -s "$work/err" ]; then
      early=$((early + 1))
    else
      fail "early SIGTERM, round $round: status $status, left $(ls -A "$dir"), $(cat "$work/err")"
    fi
  done
  [ "$early" = 50 ] && pass
fi

# What the broker may not touch: the folders' entries (inode, mode, owner, size, time, a link's
# target) and the regular files' contents.
files_state() {
  # shellcheck disable=SC2012 # ls -i is the portable way to an inode; names are ours
  ls -lAin "$@" 2>&1
  find "$@" -type f -exec cksum {} + 2>&1
}

# A socket path the broker must refuse, each in a fresh 0700 folder $dir with a file of someone
# else's in $keep that a link may point to: the start fails with the fatal line, leaves
# nothing behind and changes nothing there.
keep=$work/keep
mkdir "$keep"
echo "someone else's" >"$keep/target"
chmod 0640 "$keep/target"
others_may_write() { chmod 0777 "$dir"; }
group_may_write() { chmod 0770 "$dir"; }
link_at_socket() { ln -s "$keep/target" "$path"; }
link_at_lock() { ln -s "$keep/target" "$path.lock"; }
file_at_socket() { printf 'a file\n' >"$path" && chmod 0604 "$path"; }
missing_folder() { path=$dir/missing/admin.sock; }
path_too_long() { path=$dir/$(printf '%0110d' 0).sock; }
for setup in others_may_write group_may_write link_at_socket link_at_lock file_at_socket \
  missing_folder path_too_long; do
  dir=$(mktemp -d "$work/refused.XXXXXX")
  path=$dir/admin.sock
  $setup
  before=$(files_state "$dir" "$keep")
  if fails_fatally -listen "$path" && [ "$(files_state "$dir" "$keep")" = "$before" ]; then
    pass
  else
    fail "refused socket, $setup: status $status, $(cat "$work/fatal.err"), now $(files_state "$dir" "$keep")"
  fi
done

# A live broker's path: the second start fails, and the first keeps its socket and lock file and
# still answers until its SIGTERM, which removes both.
dir=$(mktemp -d "$work/live.XXXXXX")
path=$dir/admin.sock
"$bin" -listen "$path" >"$work/live.out" 2>"$work/live.err" &
pid=$!
wait_for answers_unix "$path" || fail "not listening on $path"
before=$(files_state "$dir")
if fails_fatally -listen "$path" && [ "$(files_state "$dir")" = "$before" ] &&
  answers_unix "$path" && [ -e "$path.lock" ]; then
  pass
else
  fail "second broker on a live socket: status $status, $(cat "$work/fatal.err"), now $(files_state "$dir")"
fi
kill -TERM "$pid"
wait "$pid"
status=$?
[ "$status" = 0 ] && [ -z "$(ls -A "$dir")" ] && [ ! -s "$work/live.err" ] && pass ||
  fail "SIGTERM of the first broker: status $status, left $(ls -A "$dir"), $(cat "$work/live.err")"

# Two brokers started at once on a stale socket (its broker killed outright): exactly one stays
# up and answers there until its SIGTERM, which removes the socket and its lock file; the other
# fails with the fatal line.
gone() { ! kill -0 "$1" 2>/dev/null; }
one_gone() { gone "$1" || gone "$2"; }
races=0
for round in $(seq 10); do
  dir=$(mktemp -d "$work/race.XXXXXX")
  path=$dir/admin.sock
  "$bin" -listen "$path" 2>/dev/null &
  pid=$!
  wait_for answers_unix "$path" || fail "race, round $round: not listening"
  { kill -KILL "$pid" && wait "$pid"; } 2>/dev/null
  "$bin" -listen "$path" >"$work/race.1.out" 2>"$work/race.1.err" &
  first=$!
  "$bin" -listen "$path" >"$work/race.2.out" 2>"$work/race.2.err" &
  second=$!
  if ! wait_for one_gone "$first" "$second"; then
    fail "race, round $round: both brokers still up"
    kill -TERM "$first" "$second"
    wait "$first" "$second"
    continue
  fi
  if gone "$first"; then loser=1 lost=$first won=$second; else loser=2 lost=$second won=$first; fi
  wait "$lost"
  lost_status=$?
  loser_failed=no
  failed_fatally "$lost_status" "race.$loser" && loser_failed=yes
  winner_answered=no
  wait_for answers_unix "$path" && ! gone "$won" && winner_answered=yes
  kill -TERM "$won"
  wait "$won"
  won_status=$?
  if [ "$loser_failed" = yes ] && [ "$winner_answered" = yes ] && [ "$won_status" = 0 ] &&
    [ -z "$(ls -A "$dir")" ]; then
    races=$((races + 1))
  else
    fail "race, round $round: loser status $lost_status, $(cat "$work/race.$loser.err"); winner answered: $winner_answered, status $won_status; left $(ls -A "$dir")"
  fi
done
[ "$races" = 10 ] && pass

if [ -n "${ZC_SANITIZED:-}" ]; then
  echo "skipped: out of descriptors (the sanitizers' own checks need descriptors of their own)"
else
  # Out of descriptors: a broker allowed a few dozen more than its event loops take, flooded by
  # as many admin sites that each join the echo console, stays up, and its first viewer keeps its
  # bytes; once the flood has gone, it accepts again.
  limit=$((64 + 4 * $(nproc 2>/dev/null || sysctl -n hw.ncpu)))
  port=$(free_port) || fail "no free loopback port"
  (ulimit -n "$limit" && exec "$bin" -listen "127.0.0.1:$port") 2>"$work/err" &
  pid=$!
  wait_listening "$port" || fail "broker limited to $limit descriptors not listening"
  # Opens a connection, its descriptor in fd, and sends the flood console's admission line and
  # then $1.
  join_flood() {
    exec {fd}<>"/dev/tcp/127.0.0.1/$port" || return 1
    printf 'jail flood echo %s\n%s' "$console" "${1:-}" >&"$fd"
  }
  got='' viewer=''
  join_flood $'first\n' 2>/dev/null && viewer=$fd && IFS= read -r -t 10 got <&"$viewer"
  [ "$got" = first ] || fail "first viewer: '$got'"
  flood=()
  for _ in $(seq "$limit"); do
    join_flood 2>/dev/null && flood+=("$fd")
  done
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
fi

echo "$passes passed, $failures failed"
[ "$failures" = 0 ]
