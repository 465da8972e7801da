#!/usr/bin/env bash
# Builds the broker and runs it with a shell console (socat giving /bin/sh a pseudo-terminal),
# an Xvnc framebuffer console and the web bridge, then prints the addresses to open in a
# browser. Ctrl-C stops all of them. As root: the console sockets go in /var/run/zelkovar-jail.
#
#   bash examples/web/run.sh [BRIDGE_ADDRESS]      (default 127.0.0.1:8080)
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/setup.sh --web
cmake --preset run >/dev/null
cmake --build --preset run
exec node examples/web/stack.js build-run/zelkovar-console "$@"
