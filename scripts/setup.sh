#!/usr/bin/env bash
# Installs what building and testing the broker need, when it is missing (Debian, as root),
# and the web example's npm packages. --run-only: only what building the broker needs; --web:
# that, and what the web example runs (its consoles and Node.js), without the test browser.
set -euo pipefail

packages=(cmake ninja-build g++ clang libclang-rt-14-dev libc++-dev libc++abi-dev libasio-dev
  libssl-dev libgtest-dev googletest pkg-config socat iproute2 netcat-openbsd openssl
  clang-format clang-tidy
  tigervnc-standalone-server libvncserver-dev mandoc shellcheck chromium)
build=(cmake ninja-build g++ libasio-dev libssl-dev)
case "${1:-}" in
--run-only) packages=("${build[@]}") ;;
--web) packages=("${build[@]}" socat tigervnc-standalone-server) ;;
esac
# The machine's own Node.js may come with npm; take Debian's only when there is none.
[ "${1:-}" = --run-only ] || command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "missing packages: ${missing[*]} (run as root, or install them)" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The web example's packages, exactly as locked; again only once the lock file has changed.
web=$(dirname "$0")/../examples/web
if [ "${1:-}" != --run-only ] && ! [ "$web/node_modules/.package-lock.json" -nt "$web/package-lock.json" ]; then
  npm ci --prefix "$web" --no-audit --no-fund --silent
fi
