#!/bin/sh
# Two builds of one release give the same Debian package, bit for bit:
# each from its own copy of the source archive at its own path, seconds
# apart, one under umask 022 and one under 027, with no SOURCE_DATE_EPOCH
# in the environment, each made with the deb target. Both take this
# build's compiler, type and target.
# Usage: reproducible_test.sh BUILD_DIR VERSION CMAKE_ARGS...
set -eu
. "$(dirname -- "$0")/lib.sh"
build=$1
version=$2
shift 2
skip_without dpkg-deb dpkg-shlibdeps cpack
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset SOURCE_DATE_EPOCH

(cd "$build" && cpack --config CPackSourceConfig.cmake -B "$work/source") >"$work/cpack.log" 2>&1 ||
	{ cat "$work/cpack.log"; fail "cpack could not make the source archive"; }
archive=$work/source/imgspill-$version.tar.gz
one_build() {  # NAME UMASK CMAKE_ARGS...
	name=$1
	mask=$2
	shift 2
	(
		umask "$mask"
		mkdir -p "$work/$name"
		tar -xzf "$archive" -C "$work/$name"
		tree=$work/$name/imgspill-$version
		cmake -S "$tree" -B "$tree/build" -DIMGSPILL_TESTS=OFF "$@" >"$work/$name.log" 2>&1 &&
			cmake --build "$tree/build" --target deb >>"$work/$name.log" 2>&1
	) || { cat "$work/$name.log"; fail "build $name (umask $mask) failed"; }
}
one_build first 022 "$@"
sleep 2
one_build elsewhere/second 027 "$@"
first=$(ls "$work"/first/imgspill-"$version"/build/imgspill_"$version"_*.deb)
second=$(ls "$work"/elsewhere/second/imgspill-"$version"/build/imgspill_"$version"_*.deb)
sha_first=$(sha256sum <"$first" | cut -d' ' -f1)
sha_second=$(sha256sum <"$second" | cut -d' ' -f1)
echo "umask 022: $sha_first $(basename "$first")"
echo "umask 027: $sha_second $(basename "$second")"
if [ "$sha_first" != "$sha_second" ]; then
	dpkg-deb -c "$first" >"$work/first.list"
	dpkg-deb -c "$second" >"$work/second.list"
	diff "$work/first.list" "$work/second.list" || true
	fail "the two packages differ"
fi
# Packed files and directories have the modes Debian wants whatever the
# umask, also where cpack runs under 027 itself rather than through the
# deb target.
(umask 027 && cd "$work/elsewhere/second/imgspill-$version/build" && cpack -G DEB -B "$work/plain") \
	>"$work/plain.log" 2>&1 || { cat "$work/plain.log"; fail "cpack under umask 027 failed"; }
odd=$(dpkg-deb -c "$work"/plain/imgspill_"$version"_*.deb |
	awk '!($1 == "drwxr-xr-x" || $1 == "-rw-r--r--" || $1 == "-rwxr-xr-x")')
[ -z "$odd" ] || fail "under umask 027, cpack packs entries with other modes:
$odd"
echo "the same package from both builds"
