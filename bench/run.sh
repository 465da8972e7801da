#!/usr/bin/env bash
# Builds the broker and the load tool (Release), runs every performance case against the broker
# and, side by side in the same run, against a plain socat relay (or a plain server), and prints
# one table. Loopback only; every step is bounded in count and time; every process started here
# and the socket directory are removed on every exit.
#
#   bash bench/run.sh [BUILD_DIR]        (default build-bench; BENCH_REPEAT=3 runs per figure)
#
# BENCH_ONLY="GROUP ..." runs only those groups of cases, from: idle one many echo burst join
# heavy pacing slow chain upgrade (all by default).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
repeat=${BENCH_REPEAT:-3}
one_bytes=$((512 << 20))   # one console to one viewer, per run
many_count=100
many_bytes=$((16 << 20))   # per viewer, one console to 100 viewers
idle_count=10000
echo_rounds=2000
flood_viewers=10
flood_rate=100             # MB/s the flooding console writes
burst_viewers=10           # per console, for consoles that write as fast as they can
burst_seconds=5            # the window their viewers are measured over
join_rounds=200
scrollback_bytes=65536
idle_goal_bytes=6144
# Heavy output: a console writing as fast as it can to one paced viewer (MB/s, bytes), and to
# a paced viewer beside one that never reads.
fast_rate=20
fast_bytes=200000000
slow_rate=2
slow_bytes=16000000
# Viewers with the habits of real admin sites, on a console writing as fast as the broker takes
# it: NAME|BYTES|HABITS|EXPECTED (zc-load pacing; each habit is one viewer, the first is the
# one whose hold-up is timed; EXPECTED the state of each: all = every byte, joined; cut = cut
# off). The first is the reference for "full speed".
pacing_cases=(
  "a fast reader alone|400000000|read|all"
  "the only viewer stops for 3 s after 4 MB|40000000|read:every=4000000:pause=3000:times=1|all"
  "the only viewer reads 256 KB every 0.5 s|8000000|read:every=256000:pause=500|all"
  "fast + one reading 1 MiB every 0.5 s|16000000|read,read:every=1048576:pause=500|all all"
  "fast + one at 5 MB/s pausing 1 s twice|40000000|read,read:rate=5000000:every=13000000:pause=1000:times=2|all all"
  "fast + a steady 500 KB/s reader|8000000|read,read:rate=500000|all all"
  "fast + one that never reads|400000000|read,never|all cut"
  "fast + one trickling 20 KB/s|400000000|read,read:rate=20000|all cut"
)
# Steady readers just above the floor, beside a fast reader, on a console writing as fast as
# the broker takes it, over the TCP listener and over the Unix-socket one: NAME|HABITS|EXPECTED
# (zc-load pacing --window: the fast reader reads for slow_seconds, then the others take what
# is left up to where it ended; every byte checked in order).
slow_seconds=5
slow_cases=(
  "fast + a steady 150 KiB/s|read,read:rate=153600|all all"
  "fast + a steady 200 KiB/s|read,read:rate=204800|all all"
)
# Chains of viewers that join one by one and never read, beside one fast viewer that first
# reads alone for 2 s: NAME|COUNT|EVERY_MS (zc-load chain). Each runs once, on a broker of its
# own, so that its peak resident memory is the case's.
chain_cases=(
  "a non-reader joining every 1.9 s for 20 s|11|1900"
  "50 non-readers joining every 0.5 s|50|500"
)
chain_goal_kib=65536
# The upgrade in place: a broker of its own with a control socket and this many idle viewers
# joined, which cross with their console, and one viewer of a console that ticks every
# millisecond: how long the switch holds that console's output back, and the time from the
# request to the answer.
upgrade_counts=(1 100 1000)
upgrade_goal_ms=100

groups="idle one many echo burst join heavy pacing slow chain upgrade"
only=${BENCH_ONLY:-$groups}
for g in $only; do
  [[ " $groups " == *" $g "* ]] || { echo "bench: BENCH_ONLY takes words from: $groups" >&2; exit 2; }
done
# Whether the group of cases NAME is to run.
runs() { [[ " $only " == *" $1 "* ]]; }

[[ $repeat =~ ^[1-9][0-9]?$ ]] || { echo "bench: BENCH_REPEAT must be 1 to 99" >&2; exit 2; }

bash scripts/setup.sh --run-only
if ! command -v socat >/dev/null; then
  if [ "$(id -u)" != 0 ]; then
    echo "bench: socat is missing (run as root, or install it)" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq socat >/dev/null
fi
# Quiet unless the build fails.
if ! out=$(cmake --preset bench -B "$build" 2>&1 &&
  cmake --build "$build" --target zelkovar-console zc-load 2>&1); then
  echo "$out" >&2
  exit 1
fi
broker=$build/zelkovar-console
load=$build/bench/zc-load

# Consoles must live where the broker accepts grants. A broker's Unix socket lives in a
# folder of its own that nobody else may enter (mktemp -d makes it 0700).
dir=/var/run/zelkovar-oci/bench-$$
sockdir=
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$dir"
  [ -z "$sockdir" ] || rm -rf "$sockdir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -p "$dir"

# Waits up to SECONDS for a line matching PATTERN in FILE, while process PID lives.
wait_line() {
  local file=$1 pattern=$2 pid=$3 seconds=$4 i
  for ((i = 0; i < seconds * 10; i++)); do
    grep -q "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  # It may have written the line just before it ended.
  grep -q "$pattern" "$file" 2>/dev/null && return 0
  echo "bench: no '$pattern' from $file:" >&2
  tail -n 5 "$file" >&2
  return 1
}

# Waits up to 10 seconds for a TCP port on loopback to accept connections.
wait_port() {
  local i
  for ((i = 0; i < 100; i++)); do
    (: <"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "bench: nothing listens on 127.0.0.1:$1" >&2
  exit 1
}

# Waits up to 10 seconds for a Unix socket at PATH to accept connections.
wait_unix() {
  local i
  for ((i = 0; i < 100; i++)); do
    socat -u /dev/null "UNIX-CONNECT:$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "bench: nothing listens on $1" >&2
  exit 1
}

# Starts a broker listening on ADDRESS (a loopback HOST:PORT, or a socket path), logging to
# broker-NAME.log, and waits until it accepts connections; sets VAR to its process.
start_broker() {
  "$broker" -listen "$3" 2>"$dir/broker-$2.log" &
  pids+=("$!")
  printf -v "$1" '%s' "$!"
  if [[ $3 == /* ]]; then
    wait_unix "$3"
  else
    wait_port "${3##*:}"
  fi
}

# Starts a console of the load tool (NAME, then its options) and waits until it listens.
console() {
  local name=$1
  shift
  "$load" console "$@" --seconds 900 >"$dir/$name.log" 2>&1 &
  pids+=("$!")
  wait_line "$dir/$name.log" '^# listening' $! 10 || exit 1
}

# Starts a socat relay from a free loopback port to a console socket (PATH); sets VAR to its
# address, and VAR_pid to its process.
relay() {
  local port
  port=$("$load" port)
  socat -b 65536 "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" "UNIX-CONNECT:$2" \
    </dev/null >/dev/null 2>>"$dir/socat.log" &
  pids+=("$!")
  wait_port "$port"
  printf -v "$1" '127.0.0.1:%s' "$port"
  printf -v "$1_pid" '%s' "$!"
}

# CPU clock ticks a process has used, with those of the children it has reaped (socat's
# relays are forked children); waits up to 5 seconds for its children to end first.
cpu_ticks() {
  local i
  for ((i = 0; i < 50; i++)); do
    pgrep -P "$1" >/dev/null || break
    sleep 0.1
  done
  awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat"
}

# CPU seconds per GB from TICKS used to move BYTES; "fail" without a figure.
cpu_per_gb() {
  [[ $1 =~ ^[0-9]+$ && $2 =~ ^[0-9]+$ && $2 -gt 0 ]] || { echo fail; return; }
  awk -v t="$1" -v b="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.3f\n", t / hz / (b / 1e9) }'
}

# Stops a process started here (SIGTERM) and waits for it, whatever its status.
stop() {
  local i
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  for i in "${!pids[@]}"; do
    [ "${pids[$i]}" != "$1" ] || unset 'pids[i]'
  done
}

# Runs one client of the load tool (LABEL, then its arguments); its result line is kept for
# `field`. A failed client leaves no result, so its figure reads "fail", and its last words are
# kept for the notes under the table.
failures=()
client() {
  local label=$1
  shift
  if ! "$load" "$@" >"$dir/result" 2>"$dir/client.log"; then
    failures+=("$label: $(tail -n 1 "$dir/client.log")")
    : >"$dir/result"
  fi
}
field() {
  local v
  v=$(sed -n "s/^result.* $1=\([^ ]*\).*/\1/p" "${2:-$dir/result}")
  echo "${v:-fail}"
}

# The median of the runs that gave a figure, starred when some run gave none; "fail" when none
# did.
figure() {
  local v ok=() m
  for v in "$@"; do
    [[ $v =~ ^[0-9.]+$ ]] && ok+=("$v")
  done
  if ((${#ok[@]} == 0)); then
    echo fail
    return
  fi
  m=$(printf '%s\n' "${ok[@]}" | sort -g | awk '{ a[NR] = $1 }
    END { if (NR % 2) print a[(NR + 1) / 2]; else printf "%.1f\n", (a[NR / 2] + a[NR / 2 + 1]) / 2 }')
  ((${#ok[@]} == $#)) && echo "$m" || echo "$m*"
}

# "yes (1.08x)" when VALUE RELATION FACTOR*REFERENCE holds, with VALUE/REFERENCE in brackets.
verdict() {
  local value=${1%\*} ref=${2%\*} relation=$3 factor=$4
  if [[ ! $value =~ ^[0-9.]+$ || ! $ref =~ ^[0-9.]+$ ]]; then
    echo "no (failed)"
    return
  fi
  awk -v v="$value" -v r="$ref" -v rel="$relation" -v f="$factor" 'BEGIN {
    ok = rel == ">=" ? v >= f * r : v <= f * r
    printf "%s (%.2fx)\n", ok ? "yes" : "no", v / r }'
}

# Echo latency on one console while another floods its viewers: appends the figures of run R,
# or "fail" when the flood did not last as long as the echo.
echo_while_flooding() {
  local r=$1 flood_pid median=fail p99=fail
  "$load" viewers --connect "$addr" --admit "terminal bench flood-$r $dir/flood.sock" \
    --count "$flood_viewers" --bytes 0 --seconds 120 >"$dir/flood-viewers.log" 2>&1 &
  flood_pid=$!
  pids+=("$flood_pid")
  if wait_line "$dir/flood-viewers.log" '^# joined' "$flood_pid" 10; then
    client "echo broker while flooding, run $r" echo --connect "$addr" \
      --admit "terminal bench echo-flood-$r $dir/echo.sock" --rounds "$echo_rounds"
    if kill -0 "$flood_pid" 2>/dev/null; then
      median=$(field median_us) p99=$(field p99_us)
    else
      failures+=("flood, run $r: ended before the echo: $(tail -n 1 "$dir/flood-viewers.log")")
    fi
  else
    failures+=("flood, run $r: its viewers never joined")
  fi
  stop "$flood_pid"
  b_flood+=("$median") b_flood99+=("$p99")
  flood_mbps+=("$(field mbps "$dir/flood-viewers.log")")
}

# Consoles that write as fast as their viewers take it, each to its own group of viewers, all
# at the same time: every group joins, then all are let go together (SIGUSR1) and measured over
# the same window. Console NAME of run R is burst-NAME-R on burst-NAME.sock; its viewers'
# figures are left in burst-NAME.log.
flooding_consoles() {
  local r=$1 names=("${@:2}") group=() go=1 i pid log
  for i in "${!names[@]}"; do
    "$load" viewers --connect "$addr" \
      --admit "terminal bench burst-${names[$i]}-$r $dir/burst-${names[$i]}.sock" \
      --count "$burst_viewers" --bytes 0 --window "$burst_seconds" --seconds 60 \
      >"$dir/burst-${names[$i]}.log" 2>&1 &
    pids+=("$!") group+=("$!")
  done
  for i in "${!names[@]}"; do
    wait_line "$dir/burst-${names[$i]}.log" '^# joined' "${group[$i]}" 10 || go=0
  done
  if ((go)); then
    kill -USR1 "${group[@]}" 2>/dev/null || true
    for i in "${!names[@]}"; do
      log=$dir/burst-${names[$i]}.log
      wait_line "$log" '^result' "${group[$i]}" $((burst_seconds + 10)) ||
        failures+=("flooding console ${names[$i]}, run $r: $(tail -n 1 "$log")")
    done
  else
    failures+=("flooding consoles ${names[*]}, run $r: some viewers never joined")
  fi
  for pid in "${group[@]}"; do
    stop "$pid"
  done
}

# The sum of the figures, or "fail" when any is missing.
total() {
  local v
  for v in "$@"; do
    [[ $v =~ ^[0-9.]+$ ]] || { echo fail; return; }
  done
  printf '%s\n' "$@" | awk '{ s += $1 } END { printf "%.1f\n", s }'
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)

port=$("$load" port)
addr=127.0.0.1:$port
broker_pid=
start_broker broker_pid tcp "$addr"

console stream1 --socket "$dir/stream1.sock" --mode stream --bytes "$one_bytes"
console stream100 --socket "$dir/stream100.sock" --mode stream --bytes "$many_bytes"
console echo --socket "$dir/echo.sock" --mode echo
console flood --socket "$dir/flood.sock" --mode stream --bytes 0 --rate "$flood_rate"
for c in one a b; do
  console "burst-$c" --socket "$dir/burst-$c.sock" --mode stream --bytes 0
done
console fast --socket "$dir/fast.sock" --mode stream --bytes "$fast_bytes"
console slow --socket "$dir/slow.sock" --mode stream --bytes "$slow_bytes"
for c in "${pacing_cases[@]}"; do
  IFS='|' read -r _ bytes _ _ <<<"$c"
  [ -e "$dir/pace-$bytes.sock" ] ||
    console "pace-$bytes" --socket "$dir/pace-$bytes.sock" --mode stream --bytes "$bytes"
done
console endless --socket "$dir/endless.sock" --mode stream --bytes 0
console idle --socket "$dir/idle.sock" --mode idle
console fill --socket "$dir/fill.sock" --mode fill --bytes "$scrollback_bytes"
plain_port=$("$load" port)
console plain --listen "127.0.0.1:$plain_port" --mode fill --bytes "$scrollback_bytes" --line
socat_stream='' socat_stream_pid='' socat_echo=''
relay socat_stream "$dir/stream1.sock"
relay socat_echo "$dir/echo.sock"
# The same broker over a Unix-socket listener, for the cases that compare both.
unix_addr='' unix_pid=''
if runs slow; then
  sockdir=$(mktemp -d)
  chmod 700 "$sockdir"
  unix_addr=$sockdir/broker.sock
  start_broker unix_pid unix "$unix_addr"
fi

# Memory first, while the broker is fresh: its growth over 10,000 joined idle viewers.
rss_before='' rss_after='' held='' idle_bytes=fail
if runs idle; then
  rss_before=$(rss_kib "$broker_pid")
  "$load" idle --connect "$addr" --admit "terminal bench idle $dir/idle.sock" \
    --count "$idle_count" --seconds 180 >"$dir/idle.log" 2>&1 &
  idle_pid=$!
  pids+=("$idle_pid")
  if wait_line "$dir/idle.log" '^# ready' "$idle_pid" 120; then
    rss_after=$(rss_kib "$broker_pid")
  fi
  stop "$idle_pid"
  held=$(field held "$dir/idle.log")
  if [ -n "$rss_after" ]; then
    idle_bytes=$(((rss_after - rss_before) * 1024 / idle_count))
  else
    failures+=("idle viewers: $(tail -n 1 "$dir/idle.log")")
  fi
fi

# One upgrade of a fresh broker with COUNT idle viewers joined; sets upgrade_held and
# upgrade_answer to its milliseconds of output held back and from the request to the answer,
# or "fail".
upgrade_once() {
  local count=$1 uport upid ipid result=''
  [ -n "$sockdir" ] || { sockdir=$(mktemp -d) && chmod 700 "$sockdir"; }
  uport=$("$load" port)
  ZELKOVAR_CONSOLE_CONTROL=$sockdir/control.sock "$broker" -listen "127.0.0.1:$uport" \
    2>"$dir/broker-upgrade.log" &
  upid=$!
  pids+=("$upid")
  wait_port "$uport"
  "$load" idle --connect "127.0.0.1:$uport" --admit "terminal bench upgrade $dir/idle.sock" \
    --count "$count" --seconds 120 >"$dir/upgrade-idle.log" 2>&1 &
  ipid=$!
  pids+=("$ipid")
  if wait_line "$dir/upgrade-idle.log" '^# ready' "$ipid" 60; then
    rm -f "$dir/ticker.sock"
    result=$(node bench/upgrade_gap.js "$uport" "$sockdir/control.sock" "$dir/ticker.sock")
  fi
  stop "$ipid"
  stop "$upid"
  upgrade_held=fail upgrade_answer=fail
  if [[ $result == "held "* ]]; then
    read -r _ upgrade_held _ upgrade_answer <<<"$result"
  else
    failures+=("upgrade with $count viewers: '${result:-no answer}'")
  fi
}

# The states of the viewers in a pacing result, in order, space-separated.
pacing_states() {
  local states
  states=$(tr ' ' '\n' <"$dir/result" | sed -n 's/^v[0-9]*=//p' | paste -sd' ')
  echo "${states:-fail}"
}

b_one=() s_one=() b_cpu=() s_cpu=() b_many=() b_echo=() s_echo=() b_flood=() b_join=()
p_join=() b_join99=() p_join99=() b_echo99=() s_echo99=() b_flood99=() flood_mbps=()
h_fast=() h_slow=() c_one=() c_a=() c_b=() c_two=()
declare -A p_states p_held p_after p_mbps w_states w_joined w_cut
for ((r = 1; r <= repeat; r++)); do
  if runs one; then
    before=$(cpu_ticks "$broker_pid")
    client "1->1 broker, run $r" viewers --connect "$addr" \
      --admit "terminal bench one-$r $dir/stream1.sock" --bytes "$one_bytes"
    b_one+=("$(field mbps)")
    b_cpu+=("$(cpu_per_gb $(($(cpu_ticks "$broker_pid") - before)) "$(field bytes)")")
  fi
  if runs one || runs many; then
    before=$(cpu_ticks "$socat_stream_pid")
    client "1->1 socat, run $r" viewers --connect "$socat_stream" --raw --bytes "$one_bytes"
    s_one+=("$(field mbps)")
    s_cpu+=("$(cpu_per_gb $(($(cpu_ticks "$socat_stream_pid") - before)) "$(field bytes)")")
  fi
  if runs many; then
    client "1->$many_count broker, run $r" viewers --connect "$addr" \
      --admit "terminal bench many-$r $dir/stream100.sock" --count "$many_count" \
      --bytes "$many_bytes"
    b_many+=("$(field mbps)")
  fi

  if runs echo; then
    client "echo broker, run $r" echo --connect "$addr" \
      --admit "terminal bench echo-$r $dir/echo.sock" --rounds "$echo_rounds"
    b_echo+=("$(field median_us)") b_echo99+=("$(field p99_us)")
    client "echo socat, run $r" echo --connect "$socat_echo" --raw --rounds "$echo_rounds"
    s_echo+=("$(field median_us)") s_echo99+=("$(field p99_us)")
    echo_while_flooding "$r"
  fi

  if runs burst; then
    # One console that writes as fast as its viewers take it, then two such at once.
    flooding_consoles "$r" one
    c_one+=("$(field mbps "$dir/burst-one.log")")
    flooding_consoles "$r" a b
    c_a+=("$(field mbps "$dir/burst-a.log")") c_b+=("$(field mbps "$dir/burst-b.log")")
    c_two+=("$(total "${c_a[-1]}" "${c_b[-1]}")")
  fi

  if runs join; then
    client "join broker, run $r" join --connect "$addr" \
      --admit "terminal bench join-$r $dir/fill.sock" --rounds "$join_rounds" \
      --bytes "$scrollback_bytes"
    b_join+=("$(field median_us)") b_join99+=("$(field p99_us)")
    # The plain server reads a line, as the broker does, before it writes.
    client "join plain server, run $r" join --connect "127.0.0.1:$plain_port" \
      --admit "terminal bench join-$r plain" --rounds "$join_rounds" --bytes "$scrollback_bytes"
    p_join+=("$(field median_us)") p_join99+=("$(field p99_us)")
  fi

  if runs heavy; then
    # Heavy output: every byte, in order, to a paced viewer that stays joined; and beside a
    # viewer that never reads, the paced one keeps receiving while the other is cut off.
    client "heavy output at $fast_rate MB/s, run $r" viewers --connect "$addr" \
      --admit "terminal bench fast-$r $dir/fast.sock" --bytes "$fast_bytes" --rate "$fast_rate" \
      --seconds 120
    h_fast+=("$(field mbps)")
    client "heavy output at $slow_rate MB/s, run $r" viewers --connect "$addr" \
      --admit "terminal bench slow-$r $dir/slow.sock" --bytes "$slow_bytes" --rate "$slow_rate" \
      --seconds 120
    h_slow+=("$(field mbps)")
  fi
  if runs pacing; then
    # Real readers' habits: who gets every byte and stays joined, who is cut off, and how long
    # the first viewer was held up.
    for i in "${!pacing_cases[@]}"; do
      IFS='|' read -r name bytes habits _ <<<"${pacing_cases[$i]}"
      client "$name, run $r" pacing --connect "$addr" \
        --admit "terminal bench pace-$i-$r $dir/pace-$bytes.sock" --bytes "$bytes" \
        --viewers "$habits" --seconds 120
      p_states[$i]+="$(pacing_states);"
      p_held[$i]+="$(field held_s) " p_after[$i]+="$(field after_mbps) "
      p_mbps[$i]+="$(field mbps) "
    done
  fi
  if runs slow; then
    # Steady readers above the floor over each listener: how long each stayed joined (the
    # window, unless one saw its end sooner), and what a viewer cut off had read.
    for i in "${!slow_cases[@]}"; do
      IFS='|' read -r name habits _ <<<"${slow_cases[$i]}"
      for via in tcp unix; do
        to=$addr
        [ "$via" = tcp ] || to=$unix_addr
        client "$name over $via, run $r" pacing --connect "$to" \
          --admit "terminal bench slow-$i-$via-$r $dir/endless.sock" --window "$slow_seconds" \
          --viewers "$habits" --seconds 60
        w_states[$i-$via]+="$(pacing_states);"
        ends=$(tr ' ' '\n' <"$dir/result" | sed -n 's/^v[0-9]*_end_s=//p' | sort -g | head -n 1)
        [ -s "$dir/result" ] || ends=fail
        w_joined[$i-$via]+="${ends:-$slow_seconds} "
        w_cut[$i-$via]+="$(tr ' ' '\n' <"$dir/result" | sed -n 's/^v\([0-9]*\)=cut$/\1/p' |
          while read -r v; do field "v${v}_bytes"; done | paste -sd' ') "
      done
    done
  fi
done
kill -0 "$broker_pid" 2>/dev/null || failures+=("the broker exited during the run")
[ -z "$unix_pid" ] || kill -0 "$unix_pid" 2>/dev/null ||
  failures+=("the broker on the Unix socket exited during the run")

# Chains of non-readers, once each: on a fresh broker, whose peak resident memory (VmHWM) is
# then the case's own.
declare -A k_hwm
if runs chain; then
  for i in "${!chain_cases[@]}"; do
    IFS='|' read -r name count every <<<"${chain_cases[$i]}"
    chain_port=$("$load" port)
    chain_pid=''
    start_broker chain_pid "chain-$i" "127.0.0.1:$chain_port"
    client "$name" chain --connect "127.0.0.1:$chain_port" \
      --admit "terminal bench chain-$i $dir/endless.sock" --count "$count" --every "$every" \
      --seconds 90
    cp "$dir/result" "$dir/chain-$i.result"
    k_hwm[$i]=$(awk '/^VmHWM:/ { print $2 }' "/proc/$chain_pid/status" 2>/dev/null || true)
    kill -0 "$chain_pid" 2>/dev/null || failures+=("$name: the broker exited")
    stop "$chain_pid"
  done
fi

# Upgrades in place, each on a fresh broker.
declare -A u_held u_answer
if runs upgrade; then
  for n in "${upgrade_counts[@]}"; do
    for ((r = 1; r <= repeat; r++)); do
      upgrade_once "$n"
      u_held[$n]+="$upgrade_held "
      u_answer[$n]+="$upgrade_answer "
    done
  done
fi

one=$(figure "${b_one[@]}") socat_one=$(figure "${s_one[@]}") many=$(figure "${b_many[@]}")
cpu_b=$(figure "${b_cpu[@]}") cpu_s=$(figure "${s_cpu[@]}")
echo_b=$(figure "${b_echo[@]}") echo_s=$(figure "${s_echo[@]}") flood=$(figure "${b_flood[@]}")
flood_agg=$(figure "${flood_mbps[@]}") flood99=$(figure "${b_flood99[@]}")
echo_s99=$(figure "${s_echo99[@]}")
burst_one=$(figure "${c_one[@]}") burst_two=$(figure "${c_two[@]}")
join_b=$(figure "${b_join[@]}") join_p=$(figure "${p_join[@]}")
join_b99=$(figure "${b_join99[@]}") join_p99=$(figure "${p_join99[@]}")
fast=$(figure "${h_fast[@]}") slow=$(figure "${h_slow[@]}")
idle_verdict=$(verdict "$idle_bytes" "$idle_goal_bytes" "<=" 1)
[ "$held" = "$idle_count" ] || idle_verdict="no (held $held of $idle_count)"

# "yes" when every run's states (separated by ;) are EXPECTED, else "no (STATES)".
states_met() {
  local states s met=yes
  IFS=';' read -ra states <<<"$1"
  for s in "${states[@]}"; do
    [ "$s" = "$2" ] || met="no ($s)"
  done
  echo "$met"
}

# A pacing case is met when every run ended with the expected states; one with a viewer cut
# off also when the first viewer was held up at most 3 s and then ran at least half as fast
# as a fast reader alone.
full_speed=fail
# shellcheck disable=SC2086 # the per-run figures are words
runs pacing && full_speed=$(figure ${p_mbps[0]})
pacing_row() {
  local i=$1 name bytes habits expected met held after mbps
  IFS='|' read -r name bytes habits expected <<<"${pacing_cases[$i]}"
  met=$(states_met "${p_states[$i]}" "$expected")
  # shellcheck disable=SC2086
  held=$(figure ${p_held[$i]}) after=$(figure ${p_after[$i]}) mbps=$(figure ${p_mbps[$i]})
  if [[ $expected == *cut* ]]; then
    [ "$met" = yes ] && met=$(awk -v h="${held%\*}" 'BEGIN { print h <= 3 ? "yes" : "no (held up)" }')
    [ "$met" = yes ] && met=$(verdict "$after" "$full_speed" ">=" 0.5)
    row "$name" "${held}s" "$full_speed" "$expected, held <= 3 s" "$met"
    row "  then, MB/s" "$after" "$full_speed" ">= 0.5 x alone" ""
  else
    row "$name" "$mbps" "-" "$expected, $((bytes / 1000000)) MB" "$met"
  fi
}

# A steady reader's case over one listener (TCP or Unix socket) is met when every run ended
# with the expected states: the seconds the first viewer to end stayed joined, against the
# window.
slow_row() {
  local i=$1 via=$2 name expected joined cut=() listener="TCP"
  IFS='|' read -r name _ expected <<<"${slow_cases[$i]}"
  [ "$via" = tcp ] || listener="Unix socket"
  # shellcheck disable=SC2086
  joined=$(figure ${w_joined[$i-$via]})
  row "$name, $listener, s joined" "$joined" "$slow_seconds" "$expected, joined ${slow_seconds} s" \
    "$(states_met "${w_states[$i-$via]}" "$expected")"
  read -ra cut <<<"${w_cut[$i-$via]}"
  ((${#cut[@]} == 0)) || notes+=("$name, $listener: viewers cut off had read ${cut[*]} bytes")
}

# A chain case is met when the fast viewer ran at least half as fast as alone, every
# non-reader was cut off, and the broker's peak resident memory stayed under the bound.
chain_row() {
  local i=$1
  local name count every result=$dir/chain-$i.result alone mbps cut hwm met=yes
  IFS='|' read -r name count every <<<"${chain_cases[$i]}"
  alone=$(field alone_mbps "$result") mbps=$(field mbps "$result") cut=$(field cut "$result")
  hwm=${k_hwm[$i]:-fail}
  row "$name, MB/s" "$mbps" "$alone" ">= 0.5 x alone" "$(verdict "$mbps" "$alone" ">=" 0.5)"
  if [ "$cut" = fail ]; then
    met="no (failed)"
  elif [ "$cut" != "$count" ]; then
    met="no ($(field held "$result") held, $(field corrupt "$result") corrupt)"
  fi
  row "  non-readers cut off" "$cut" "$count" "all" "$met"
  row "  broker peak resident KiB" "$hwm" "$chain_goal_kib" "<= $((chain_goal_kib >> 10)) MiB" \
    "$(verdict "$hwm" "$chain_goal_kib" "<=" 1)"
}

row() { printf '%-50s %10s %10s  %-24s %s\n' "$@"; }
notes=()
echo
echo "zelkovar-console benchmarks: $(git describe --always --dirty 2>/dev/null || echo '?'), $(nproc) cores, load average $load_before (start) $(cut -d' ' -f1-3 /proc/loadavg) (end)"
echo "median of $repeat runs each (* some runs failed, see below); the reference is socat -b 65536"
echo "except where the goal names another"
[ "$only" = "$groups" ] || echo "only: $only"
echo
row "case" "broker" "reference" "goal" "met"
if runs one; then
  row "1 console -> 1 viewer, MB/s" "$one" "$socat_one" ">= 1.1 x socat" \
    "$(verdict "$one" "$socat_one" ">=" 1.1)"
  row "1 console -> 1 viewer, CPU seconds per GB" "$cpu_b" "$cpu_s" "<= 0.9 x socat" \
    "$(verdict "$cpu_b" "$cpu_s" "<=" 0.9)"
fi
if runs many; then
  row "1 console -> $many_count viewers, aggregate MB/s" "$many" "$socat_one" ">= 1.5 x socat to 1" \
    "$(verdict "$many" "$socat_one" ">=" 1.5)"
fi
if runs heavy; then
  row "heavy output to 1 viewer at $fast_rate MB/s, MB/s" "$fast" "$fast_rate" "all $((fast_bytes / 1000000)) MB, >= 0.95 x" \
    "$(verdict "$fast" "$fast_rate" ">=" 0.95)"
  row "heavy output to 1 viewer at $slow_rate MB/s, MB/s" "$slow" "$slow_rate" "all $((slow_bytes / 1000000)) MB, >= 0.95 x" \
    "$(verdict "$slow" "$slow_rate" ">=" 0.95)"
fi
if runs pacing; then
  for i in "${!pacing_cases[@]}"; do
    pacing_row "$i"
  done
fi
if runs slow; then
  for i in "${!slow_cases[@]}"; do
    slow_row "$i" tcp
    slow_row "$i" unix
  done
fi
if runs chain; then
  for i in "${!chain_cases[@]}"; do
    chain_row "$i"
  done
fi
if runs upgrade; then
  for n in "${upgrade_counts[@]}"; do
    # shellcheck disable=SC2086 # one figure per run
    ms=$(figure ${u_held[$n]})
    row "upgrade with $n joined, output held back, ms" "$ms" "-" "<= $upgrade_goal_ms" \
      "$(verdict "$ms" "$upgrade_goal_ms" "<=" 1)"
    # shellcheck disable=SC2086
    row "upgrade with $n joined, request to answer, ms" "$(figure ${u_answer[$n]})" "-" "-" "-"
  done
fi
if runs idle; then
  row "idle viewer, resident bytes ($idle_count viewers)" "$idle_bytes" "-" "<= $idle_goal_bytes, all held" \
    "$idle_verdict"
fi
if runs echo; then
  row "keystroke echo, median us" "$echo_b" "$echo_s" "<= socat" "$(verdict "$echo_b" "$echo_s" "<=" 1)"
  row "echo while $flood_viewers viewers flood, median us" "$flood" "$echo_s" "<= 1.2 x socat idle" \
    "$(verdict "$flood" "$echo_s" "<=" 1.2)"
  row "echo while $flood_viewers viewers flood, p99 us" "$flood99" "$echo_s99" "<= 3 x socat idle" \
    "$(verdict "$flood99" "$echo_s99" "<=" 3)"
  row "the flood carried, aggregate MB/s" "$flood_agg" "$((flood_viewers * flood_rate))" ">= 0.95 x in full" \
    "$(verdict "$flood_agg" "$((flood_viewers * flood_rate))" ">=" 0.95)"
fi
if runs burst; then
  row "2 consoles -> $burst_viewers viewers each, aggregate MB/s" "$burst_two" "$burst_one" \
    ">= 1.6 x 1 console" "$(verdict "$burst_two" "$burst_one" ">=" 1.6)"
fi
if runs join; then
  row "join to first scrollback byte, median us" "$join_b" "$join_p" "<= 1.3 x plain server" \
    "$(verdict "$join_b" "$join_p" "<=" 1.3)"
  row "join to first scrollback byte, p99 us" "$join_b99" "$join_p99" "<= 1.3 x plain server" \
    "$(verdict "$join_b99" "$join_p99" "<=" 1.3)"
fi
echo
if runs echo; then
  echo "echo p99 us: broker $(figure "${b_echo99[@]}"), socat $echo_s99"
  echo "flood: a console writing $flood_rate MB/s to $flood_viewers viewers during the echo"
fi
if runs burst; then
  echo "2 consoles: each writes as fast as its $burst_viewers viewers take it, all measured over the same $burst_seconds s"
  echo "  once every viewer has joined, against 1 such console alone; in the pair, $(figure "${c_a[@]}") and $(figure "${c_b[@]}") MB/s"
fi
if runs slow; then
  echo "steady readers: beside a fast reader on a console writing as fast as the broker takes it, for $slow_seconds s,"
  echo "  then drained to where the fast one ended; s joined is when the first viewer to be cut off saw its end"
fi
if runs chain; then
  echo "chains: one run each, a fresh broker each; the fast viewer's rate alone over the 2 s before the chain,"
  echo "  then over the chain; each non-reader read out 3 s after the last joined (cut off: it ends)"
fi
runs idle && echo "idle: broker VmRSS $rss_before KiB before, $rss_after KiB with $held viewers held"
runs join && echo "plain server: a TCP server of the load tool that reads a line, then writes $scrollback_bytes bytes"
runs one && echo "CPU per GB: the broker's, and that of socat with its forked relays, over the 1 -> 1 runs"
for n in "${notes[@]}"; do
  echo "note: $n"
done
for f in "${failures[@]}"; do
  echo "failed: $f"
done
