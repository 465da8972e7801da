#!/bin/sh
# Checks the port against itself and against what `cmake --install` staged under PREFIX (for
# example build/stage/usr/local): the licence file it names exists; every user and group it
# creates has its entry in the port's UIDs and GIDs files, the user's group among them;
# pkg-plist lists exactly the staged files (man pages compressed, as the framework does; the
# rc.d script is USE_RC_SUBR's); the staged rc.d script, if any, has nothing left to fill in
# and does not test a Unix socket with nc -z -U, which base nc fails. Prints each problem.
#
#   port_check.sh PREFIX
set -u
prefix=$1
port=$(cd "$(dirname "$0")" && pwd)
tree=$(cd "${port}/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "${work}"' EXIT
problems=0

problem()
{
	echo "port: $*" >&2
	problems=$((problems + 1))
}

# The words of a variable assigned in the port's Makefile.
port_var()
{
	sed -n "s/^$1=[[:space:]]*//p" "${port}/Makefile" | sed 's/[[:space:]]*#.*//'
}

[ -f "${tree}/LICENSE" ] || problem "no LICENSE at the top of the tree"
# shellcheck disable=SC2016 # the port's own variable, unexpanded
[ "$(port_var LICENSE_FILE)" = '${WRKSRC}/LICENSE' ] ||
	problem "LICENSE_FILE is '$(port_var LICENSE_FILE)', not \${WRKSRC}/LICENSE"
[ "$(port_var LICENSE)" = BSD2CLAUSE ] || problem "LICENSE is '$(port_var LICENSE)'"

for group in $(port_var GROUPS); do
	grep -q "^${group}:\*:[0-9][0-9]*:" "${port}/GIDs" ||
		problem "group ${group} has no entry in GIDs"
done
for user in $(port_var USERS); do
	entry=$(grep "^${user}:" "${port}/UIDs")
	fields=$(printf '%s\n' "${entry}" | awk -F: '{ print NF }')
	[ "${fields}" = 10 ] || { problem "user ${user}: UIDs entry '${entry}'"; continue; }
	gid=$(printf '%s\n' "${entry}" | cut -d: -f4)
	owner=$(awk -F: -v gid="${gid}" '$3 == gid { print $1 }' "${port}/GIDs")
	case " $(port_var GROUPS) " in
	*" ${owner} "*) ;;
	*) problem "user ${user}: group ${gid} is none of GROUPS' entries in GIDs" ;;
	esac
done

(cd "${prefix}" && find . \( -type f -o -type l \) | sed 's|^\./||') |
	grep -vx 'etc/rc.d/zelkovar_console' |
	sed -e '/^share\/man\/man[0-9]\/.*[^z]$/s/$/.gz/' | sort >"${work}/staged"
grep -v -e '^@' -e '^[[:space:]]*$' "${port}/pkg-plist" | sort >"${work}/listed"
diff -u "${work}/listed" "${work}/staged" >"${work}/diff" ||
	problem "pkg-plist (-) differs from the staged files (+):
$(cat "${work}/diff")"

rc=${prefix}/etc/rc.d/zelkovar_console
if [ -f "${rc}" ]; then
	! grep -q %% "${rc}" || problem "the rc.d script still holds %%: $(grep %% "${rc}")"
	# Lines of code only: the comments may say why nc is not used.
	! sed 's/^[[:space:]]*#.*//' "${rc}" |
		grep -E '(^|[^[:alnum:]_])nc[[:space:]]' | grep -E -- '-[[:alnum:]]*z' |
		grep -qE -- '-[[:alnum:]]*U' || problem "the rc.d script tests its socket with nc -z -U"
fi

[ "${problems}" = 0 ]
