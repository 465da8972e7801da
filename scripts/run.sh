#!/usr/bin/env bash
# Builds the broker and runs it with its defaults (flags given here are passed on).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --run-only
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build --target zelkovar-console
exec build/zelkovar-console "$@"
