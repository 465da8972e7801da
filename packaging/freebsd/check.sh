#!/bin/sh
# What only a FreeBSD host can show. Run as root from a checkout of the tree:
#
#   sh packaging/freebsd/check.sh [BUILD_DIR]
#
# Installs the build and test dependencies with pkg(8) (an optional one that cannot be had is
# skipped, and said so); builds with warnings as errors against the ports' Asio in
# /usr/local/include (BUILD_DIR, default build-freebsd); runs every test that can run here
# (ctest, leaving out with the reason those whose program is missing); checks a staged install
# against the port (port_check.sh). With a ports tree in /usr/ports and git, builds the port
# from HEAD (make stage check-plist package), runs portlint -AC where installed, checks that
# the package carries its pkg-message, adds the package, and starts, checks, upgrades in place
# and stops the real rc.d script with service(8), over TCP and on a Unix socket, its settings
# in /etc/rc.conf.d/zelkovar_console; then restores that file and deletes the package it added.
# Prints a line per check and a summary; fails if any check did.
set -u
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${src}/build-freebsd}
work=$(mktemp -d /tmp/zelkovar-check.XXXXXX)
passed=0
failed=0
skipped=0

pass()
{
	echo "PASS: $*"
	passed=$((passed + 1))
}
fail()
{
	echo "FAIL: $*"
	failed=$((failed + 1))
}
skip()
{
	echo "SKIP: $*"
	skipped=$((skipped + 1))
}
finish()
{
	echo "check.sh: ${passed} passed, ${failed} failed, ${skipped} skipped (logs in ${work})"
	[ "${failed}" = 0 ]
	exit
}
# check NAME LOG COMMAND...: runs COMMAND, its output in LOG, and reports it.
check()
{
	_name=$1
	_log=$2
	shift 2
	if "$@" >"${_log}" 2>&1; then
		pass "${_name}"
	else
		fail "${_name}; the end of ${_log}:"
		tail -n 20 "${_log}"
		return 1
	fi
}

if [ "$(uname)" != FreeBSD ] || [ "$(id -u)" != 0 ]; then
	echo "check.sh: run this on FreeBSD, as root" >&2
	exit 1
fi

# Dependencies. Xvnc, Node.js with npm (for the agent tests' ws), ShellCheck, portlint and git
# (for the port's distfile) are optional.
export ASSUME_ALWAYS_YES=yes
check "pkg install of the build and test dependencies" "${work}/pkg.log" \
    pkg install -y cmake ninja asio googletest pkgconf socat libvncserver bash || finish
for package in tigervnc-server npm hs-ShellCheck portlint git; do
	pkg install -y "${package}" >>"${work}/pkg.log" 2>&1 ||
		skip "${package} could not be installed (see ${work}/pkg.log)"
done
asio=$(pkg query %v asio)
if [ "$(pkg version -t "${asio}" 1.31)" = "<" ]; then
	fail "asio ${asio} is older than 1.31, which the port needs"
else
	pass "asio ${asio}"
fi

# The build, as the port's users get it but with the tests and warnings as errors. A ports
# OpenSSL in /usr/local would be seen through Asio's folder: its libraries must then be the ones
# linked.
ssl_root=/usr
[ -f /usr/local/include/openssl/ssl.h ] && ssl_root=/usr/local
check "configure (OpenSSL in ${ssl_root})" "${work}/configure.log" \
    cmake -S "${src}" -B "${build}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZC_WERROR=ON \
    -DBUILD_TESTING=ON -DZC_INSTALL_RC=ON -DOPENSSL_ROOT_DIR="${ssl_root}" || finish
asio_dir=$(sed -n 's/^ASIO_INCLUDE_DIR:PATH=//p' "${build}/CMakeCache.txt")
if [ "${asio_dir}" = /usr/local/include ]; then
	pass "Asio found in /usr/local/include"
else
	fail "Asio found in '${asio_dir}', not the port's /usr/local/include"
fi
check "build with -Werror" "${work}/build.log" cmake --build "${build}" || finish

# The tests. The console socket folders are root's to make.
mkdir -p /var/run/zelkovar-oci /var/run/zelkovar-jail
excluded='^$'
if ! command -v Xvnc >/dev/null; then
	excluded="${excluded}|^XvncTest\\."
	skip "the Xvnc test: no Xvnc (tigervnc-server)"
fi
if command -v npm >/dev/null &&
    npm install --prefix "${build}/node" --no-save --no-audit --no-fund --silent ws@8 \
	>"${work}/npm.log" 2>&1; then
	:
else
	excluded="${excluded}|^NodeAgentTest\\."
	skip "the agent tests: no npm, or ws@8 could not be installed"
fi
command -v shellcheck >/dev/null || skip "the scripts' lint: no shellcheck (hs-ShellCheck)"
(cd "${build}" && ctest -j2 --output-on-failure -E "${excluded}") >"${work}/ctest.log" 2>&1
status=$?
grep -E '^[0-9]+% tests passed|^The following tests|^[[:space:]]+[0-9]+ - ' "${work}/ctest.log"
if [ "${status}" = 0 ]; then
	pass "ctest"
else
	fail "ctest (${work}/ctest.log)"
fi

# The install the port stages, against the port's pkg-plist and its other files.
rm -rf "${work}/stage"
# shellcheck disable=SC2016 # expanded by that sh, from its arguments
check "staged install matches the port" "${work}/stage.log" \
    sh -c 'DESTDIR="$1" cmake --install "$2" && sh "$3" "$1/usr/local"' sh \
    "${work}/stage" "${build}" "${src}/packaging/freebsd/port_check.sh"

# The port itself, from HEAD as the README builds it, and then its package as a service.
if [ ! -f /usr/ports/Mk/bsd.port.mk ]; then
	skip "the port and the service: no ports tree in /usr/ports"
	finish
fi
if ! command -v git >/dev/null; then
	skip "the port and the service: no git to make the distfile"
	finish
fi
version=$(sed -n 's/^DISTVERSION=[[:space:]]*//p' "${src}/packaging/freebsd/Makefile")
port=${work}/zelkovar-console
cp -R "${src}/packaging/freebsd" "${port}"
mkdir -p "${work}/distfiles"
git -C "${src}" archive --prefix="zelkovar-console-${version}/" \
    -o "${work}/distfiles/zelkovar-console-${version}.tar.gz" HEAD
set -- -C "${port}" PORTSDIR=/usr/ports DISTDIR="${work}/distfiles" \
    WRKDIRPREFIX="${work}/wrk" PACKAGES="${work}/packages" BATCH=yes DEVELOPER=yes
check "port: makesum" "${work}/makesum.log" make "$@" makesum &&
	check "port: stage, check-plist, package" "${work}/port.log" \
	    make "$@" stage check-plist package
if command -v portlint >/dev/null; then
	# shellcheck disable=SC2016 # expanded by that sh, from its argument
	check "portlint -AC" "${work}/portlint.log" sh -c 'cd "$1" && portlint -AC' sh "${port}"
else
	skip "portlint: not installed"
fi

package=$(ls "${work}"/packages/All/zelkovar-console-*.pkg 2>/dev/null)
if [ -z "${package}" ]; then
	skip "the service: no package was built"
	finish
fi
if pkg info -R -F "${package}" | grep -q 'service zelkovar_console upgrade'; then
	pass "the package carries the message that points to service zelkovar_console upgrade"
else
	fail "the package lacks the upgrade message of pkg-message"
fi
if pkg info -e zelkovar-console; then
	skip "the service: zelkovar-console is installed already; delete it to check the service"
	finish
fi
check "pkg add of the port's package" "${work}/add.log" pkg add "${package}" || finish

conf=/etc/rc.conf.d/zelkovar_console
[ -e "${conf}" ] && cp -p "${conf}" "${work}/rc.conf.saved"
[ -d /etc/rc.conf.d ] || { mkdir /etc/rc.conf.d && made_conf_dir=1; }
console_dir=$(mktemp -d /var/run/zelkovar-jail/check.XXXXXX)
console=${console_dir}/echo.sock
console_pid=
# Leaves the host as it was: the broker stopped, the settings file back, the package gone.
# shellcheck disable=SC2317 # run by the trap on exit
restore()
{
	service zelkovar_console onestop >/dev/null 2>&1
	[ -z "${console_pid}" ] || kill "${console_pid}" 2>/dev/null
	rm -rf "${console_dir}"
	if [ -e "${work}/rc.conf.saved" ]; then
		cp -p "${work}/rc.conf.saved" "${conf}"
	else
		rm -f "${conf}"
		[ -z "${made_conf_dir:-}" ] || rmdir /etc/rc.conf.d
	fi
	pkg delete -y zelkovar-console >/dev/null 2>&1
}
trap restore EXIT
trap 'exit 1' INT TERM

# An echo console the broker, as user zelkovar, may open: the socket takes the folder's group.
chgrp zelkovar "${console_dir}"
chmod 0750 "${console_dir}"
socat "UNIX-LISTEN:${console},fork,mode=0660" EXEC:cat 2>/dev/null &
console_pid=$!

# Waits, bounded, until COMMAND... succeeds.
wait_for()
{
	_i=0
	while [ "${_i}" -lt 100 ]; do
		"$@" && return 0
		sleep 0.1
		_i=$((_i + 1))
	done
	return 1
}

# joins ADDRESS: an admin site's join of the echo console through the broker at ADDRESS; what it
# types comes back.
joins()
{
	case $1 in
	/*) _target=UNIX-CONNECT:$1 ;;
	*) _target=TCP:$1 ;;
	esac
	rm -f "${work}/in" "${work}/out"
	mkfifo "${work}/in"
	socat - "${_target}" <"${work}/in" >"${work}/out" 2>/dev/null &
	_viewer=$!
	exec 3>"${work}/in"
	printf 'jail check echo %s\nping\n' "${console}" >&3
	wait_for grep -q ping "${work}/out"
	_joined=$?
	exec 3>&-
	kill "${_viewer}" 2>/dev/null
	wait "${_viewer}"
	return "${_joined}"
}

# A loopback port nothing listens on.
port=$((20000 + $$ % 20000))
while sockstat -46l -P tcp | awk '{ print $6 }' | grep -q ":${port}\$"; do
	port=$((port + 1))
done

rundir=/var/run/zelkovar_console
for address in "127.0.0.1:${port}" "${rundir}/check.sock"; do
	sysrc -f "${conf}" zelkovar_console_enable=YES "zelkovar_console_listen=${address}" >/dev/null
	check "service start on ${address}" "${work}/service.log" service zelkovar_console start ||
		continue
	check "service status on ${address}" "${work}/service.log" service zelkovar_console status
	if service zelkovar_console start >"${work}/service.log" 2>&1; then
		fail "a second start on ${address} succeeded"
	else
		pass "a second start on ${address} is refused"
	fi
	if joins "${address}"; then
		pass "a join through ${address} reaches the console"
	else
		fail "a join through ${address} does not reach the console: $(cat "${work}/out")"
	fi
	got=$(stat -f '%Sp %Su %Sg' "${rundir}")
	if [ "${got}" = "drwxr-x--- zelkovar zelkovar" ]; then
		pass "${rundir}: ${got}"
	else
		fail "${rundir}: ${got}"
	fi
	# SOCKET|MODE
	for row in "${address}|srw-rw----" "${rundir}/control.sock|srw-------"; do
		case ${row} in
		/*)
			got=$(stat -f '%Sp %Su %Sg' "${row%|*}")
			if [ "${got}" = "${row#*|} zelkovar zelkovar" ]; then
				pass "${row%|*}: ${got}"
			else
				fail "${row%|*}: ${got}"
			fi
			;;
		esac
	done
	# Base nc(1) and rc.subr's extra_commands and ${name}_env, for real.
	pid=$(cat "${rundir}/zelkovar_console.pid")
	if service zelkovar_console upgrade >"${work}/upgrade.log" 2>&1 &&
	    grep -q '^ok ' "${work}/upgrade.log" &&
	    [ "$(cat "${rundir}/zelkovar_console.pid")" = "${pid}" ] && kill -0 "${pid}" &&
	    joins "${address}"; then
		pass "service upgrade on ${address}: $(cat "${work}/upgrade.log"), pid ${pid} kept and joined"
	else
		fail "service upgrade on ${address}: $(cat "${work}/upgrade.log")"
	fi
	check "service stop on ${address}" "${work}/service.log" service zelkovar_console stop
	if wait_for test ! -e "${rundir}/zelkovar_console.pid" -a ! -e "${rundir}/check.sock" -a \
	    ! -e "${rundir}/check.sock.lock" -a ! -e "${rundir}/control.sock" -a \
	    ! -e "${rundir}/control.sock.lock"; then
		pass "pidfile, sockets and locks gone after stop on ${address}"
	else
		fail "left after stop on ${address}: $(ls "${rundir}")"
	fi
done
finish
