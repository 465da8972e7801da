#!/usr/bin/env bash
# Builds the broker and runs it with its defaults (flags given here are passed on).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --run-only
cmake --preset run >/dev/null
cmake --build --preset run
exec build-run/zelkovar-console "$@"
