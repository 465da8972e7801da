#!/usr/bin/env bash
# Builds and runs every test three times (the CMake presets default, sanitize and libcxx): g++
# with libstdc++; clang under AddressSanitizer and UndefinedBehaviorSanitizer; clang with libc++,
# FreeBSD's compiler and library. The suites that run the broker over several event loops (label
# "threads") run a fourth time, under ThreadSanitizer (preset tsan). Each run also lints the manual page and the rc.d script and runs
# the script against stand-ins for rc.subr and daemon(8). The g++ broker also serves the web
# example in a real browser (examples/web/test). Then builds the broker against a copy of Asio
# outside the system folders (preset asio-outside), installs the g++ build into a
# staging folder and checks what lands there, runs every fuzz target for 20 seconds, and last
# checks the format and runs clang-tidy over the g++ build's compile commands (scripts/lint.sh).
# Fails when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The WebSocket agent the agent tests run against; node_modules stays out of the tree.
for dir in build build-sanitize build-tsan build-libcxx; do
  npm install --prefix "$dir/node" --no-save --no-audit --no-fund --silent ws@8
done

cmake --preset default >/dev/null
cmake --build --preset default
(cd build && ctest -j2 --output-on-failure)
# The web example: its bridge alone, then all of it in a real browser (Chromium), against the
# broker just built.
(cd examples/web && node --test test/bridge.test.js test/browser.test.js)

cmake --preset sanitize >/dev/null
cmake --build --preset sanitize
(cd build-sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest -j2 --output-on-failure)

cmake --preset tsan >/dev/null
cmake --build --preset tsan
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest -j2 -L threads --output-on-failure)

# GoogleTest from Debian's source, built against libc++ like everything linked with it, where the
# libcxx preset looks for it.
libcxx=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++
  -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++)
gtest=$PWD/build-libcxx/googletest-install
cmake -S /usr/src/googletest -B build-libcxx/googletest "${libcxx[@]}" -DBUILD_GMOCK=OFF \
  -DCMAKE_INSTALL_PREFIX="$gtest" >/dev/null
cmake --build build-libcxx/googletest
cmake --install build-libcxx/googletest >/dev/null
cmake --preset libcxx >/dev/null
cmake --build --preset libcxx
(cd build-libcxx && ctest -j2 --output-on-failure)

# Asio outside the compiler's system folders, as FreeBSD's port puts it (/usr/local/include): a
# copy of Debian's headers, which the build must treat as system headers, or -Werror fails on
# their own warnings. The broker and its libraries show it; the tests take the same settings.
rm -rf build-asio/include
mkdir -p build-asio/include
cp -R /usr/include/asio /usr/include/asio.hpp build-asio/include/
cmake --preset asio-outside >/dev/null
cmake --build --preset asio-outside

# What a package gets: the binary, the manual page and the filled-in rc.d script, and the port
# that lists them (packaging/freebsd/port_check.sh: its licence, users and groups, pkg-plist).
stage=$PWD/build/stage
rm -rf "$stage"
DESTDIR=$stage cmake --install build >/dev/null
prefix=$stage/usr/local
[ -x "$prefix/sbin/zelkovar-console" ] && [ -f "$prefix/share/man/man8/zelkovar-console.8" ] &&
  [ -x "$prefix/etc/rc.d/zelkovar_console" ] &&
  grep -qx 'procname=/usr/local/sbin/zelkovar-console' "$prefix/etc/rc.d/zelkovar_console" &&
  [ "$("$prefix/sbin/zelkovar-console" -version)" = 0.1.0 ] &&
  sh packaging/freebsd/port_check.sh "$prefix" || {
  echo "staged install: FAIL" >&2
  find "$stage" -type f >&2
  exit 1
}
echo "staged install:"
(cd "$stage" && find . -type f | sort)

bash scripts/fuzz.sh 20

bash scripts/lint.sh build
