#!/usr/bin/env bash
# The command as a process: exit statuses and the exact bytes it writes.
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
for port in 9752 9753; do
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

echo "$passes passed, $failures failed"
[ "$failures" = 0 ]
