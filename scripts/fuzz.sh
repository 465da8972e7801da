#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer) in
# build-fuzz and runs each for the given number of seconds (default 20), one after the other,
# starting from the seeds in fuzz/corpus. Fails on the first finding; the input that caused it
# is left in build-fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
bash scripts/setup.sh

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

mkdir -p build-fuzz/findings
for seeds in fuzz/corpus/*/; do
  target=$(basename "$seeds")
  # New inputs go to a working corpus of its own; the seeds in the tree stay as they are.
  mkdir -p "build-fuzz/corpus/$target"
  echo "fuzzing $target for ${seconds}s"
  if ! UBSAN_OPTIONS=print_stacktrace=1 "build-fuzz/fuzz/$target" -max_total_time="$seconds" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/findings/$target-" "build-fuzz/corpus/$target" "$seeds" \
    >"build-fuzz/findings/$target.log" 2>&1; then
    tail -n 40 "build-fuzz/findings/$target.log"
    echo "$target: finding, see build-fuzz/findings" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units' "build-fuzz/findings/$target.log" || true
done
