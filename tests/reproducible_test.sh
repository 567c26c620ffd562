#!/bin/sh
# Two builds of one release give the same Debian packages, bit for bit, by
# Debian's rule: each is made by dpkg-buildpackage from its own copy of the
# source archive, at paths of different lengths and depths, the second one
# later, with its files' times changed, under umask 022 and 027, in the
# C.UTF-8 and the POSIX locale, in two time zones, with no
# SOURCE_DATE_EPOCH in the environment (dpkg takes it from the changelog).
# The suite is left out (-Pnocheck): it is not what goes into the package.
# Further options go to both dpkg-buildpackage runs (such as -a armhf
# -Pcross,nocheck).
# Usage: reproducible_test.sh SOURCE_ARCHIVE [DPKG_BUILDPACKAGE_OPTION...]
set -eu
. "$(dirname -- "$0")/lib.sh"
archive=$(cd "$(dirname -- "$1")" && pwd)/$(basename -- "$1")
shift
# The options are single words.
options="$*"
skip_without dpkg-buildpackage dpkg-deb
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset SOURCE_DATE_EPOCH

one_build() {  # DIR UMASK LOCALE TZ
	dir=$work/$1
	(
		umask "$2"
		mkdir -p "$dir"
		tar -xzf "$archive" -C "$dir"
		cd "$dir"/imgspill-*
		[ "$1" = first ] || find . -exec touch {} +
		# shellcheck disable=SC2086 # one word per option
		LC_ALL=$3 TZ=$4 dpkg-buildpackage -us -uc -b -Pnocheck $options >"$dir/build.log" 2>&1
	) || { cat "$dir/build.log"; fail "build in $1 (umask $2, $3, TZ=$4) failed"; }
}
one_build first 022 C.UTF-8 UTC
sleep 2
one_build elsewhere/and/deeper/second 027 POSIX XYZ-9
(cd "$work/first" && sha256sum ./*.deb) >"$work/first.sums"
(cd "$work/elsewhere/and/deeper/second" && sha256sum ./*.deb) >"$work/second.sums"
cat "$work/first.sums"
[ -s "$work/first.sums" ] || fail "the first build made no .deb"
if ! cmp -s "$work/first.sums" "$work/second.sums"; then
	cat "$work/second.sums"
	for deb in "$work"/first/*.deb; do
		other=$work/elsewhere/and/deeper/second/$(basename "$deb")
		cmp -s "$deb" "$other" && continue
		if command -v diffoscope >/dev/null 2>&1; then
			diffoscope "$deb" "$other" || true
		else
			dpkg-deb -c "$deb" >"$work/one.list"
			dpkg-deb -c "$other" >"$work/two.list"
			diff "$work/one.list" "$work/two.list" || true
		fi
	done
	fail "the two builds' packages differ"
fi
echo "the same $(wc -l <"$work/first.sums") packages from both builds"
