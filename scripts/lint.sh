#!/usr/bin/env bash
# Checks the format of every C++ file in the tree (clang-format) and runs clang-tidy over the
# broker's own sources with the compile commands of BUILD_DIR (default build). Fails on any
# finding; prints what to change.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

# Asio enables coroutines only where it recognizes the compiler; clang-tidy must see the same.
mapfile -t sources < <(git ls-files 'cmd/*.cpp' 'internal/*.cpp')
run-clang-tidy -quiet -p "$build" -j "$(nproc)" \
  -extra-arg=-DASIO_HAS_CO_AWAIT=1 -extra-arg=-DASIO_HAS_STD_COROUTINE=1 \
  "${sources[@]/#/$PWD/}" >"$build/clang-tidy.log" 2>&1 || {
  grep -E 'warning:|error:' "$build/clang-tidy.log" | sort -u >&2
  echo "clang-tidy: findings above (full output in $build/clang-tidy.log)" >&2
  exit 1
}
echo "clang-format and clang-tidy: clean"
