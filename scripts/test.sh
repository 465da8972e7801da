#!/usr/bin/env bash
# Builds and runs every test twice: a normal build with g++, then a build with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer. Fails when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The WebSocket agent the agent tests run against; node_modules stays out of the tree.
for dir in build build-sanitize; do
  npm install --prefix "$dir/node" --no-save --no-audit --no-fund --silent ws@8
done

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
  -DZC_TESTS=ON >/dev/null
cmake --build build
(cd build && ctest -j2 --output-on-failure)

cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DZC_TESTS=ON -DZC_SANITIZE=ON >/dev/null
cmake --build build-sanitize
(cd build-sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest -j2 --output-on-failure)
bash scripts/fuzz.sh 20
