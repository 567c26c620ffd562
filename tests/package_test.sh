#!/bin/sh
# Builds the Debian package from the build tree, checks its fields and file
# list, installs it, runs the installed binary on the sample image, checks its
# hardening, and removes it again. Needs root and dpkg.
# Usage: package_test.sh BUILD_DIR VERSION
set -eu
build=$1
version=$2
if [ "$(id -u)" -ne 0 ]; then
	echo "installing the package needs root; skipped"
	exit 77
fi
for tool in dpkg dpkg-deb dpkg-shlibdeps cpack; do
	if ! command -v "$tool" >/dev/null 2>&1; then
		echo "$tool is not installed; skipped"
		exit 77
	fi
done
if dpkg-query -W -f='${Status}' imgspill 2>/dev/null | grep -q 'ok installed'; then
	echo "an imgspill package is installed already; not touching it; skipped"
	exit 77
fi

work=$(mktemp -d)
trap 'dpkg -r imgspill >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
	{ cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/out/imgspill_"$version"_*.deb)

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = imgspill ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version is $(field Version)"
[ "$(field Section)" = utils ] || fail "Section is $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
field Depends | grep -q 'zlib1g' || fail "Depends lacks zlib1g: $(field Depends)"
field Depends | grep -q 'libc6' || fail "Depends lacks libc6: $(field Depends)"

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }')
expected='./usr/bin/imgspill
./usr/share/man/man1/imgspill.1.gz'
[ "$files" = "$expected" ] || fail "file list is:
$files"
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/man/man1/imgspill.1.gz |
	gzip -t || fail "the manual page is not gzip"

dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
[ -x /usr/bin/imgspill ] || fail "/usr/bin/imgspill is missing"
# Descriptors that the test runner leaves open are closed, so the target
# is descriptor 3 as in a shell.
out=$(/usr/bin/imgspill "$build/sample.img.gz" "$work/sample.img" 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-) || fail "installed binary failed"
[ "$out" = "Writing to 3
10 MB
20 MB
30 MB" ] || fail "installed binary printed: $out"
[ "$(gzip -dc "$build/sample.img.gz" | cmp - "$work/sample.img" && echo same)" = same ] ||
	fail "the sample image was not written exactly"
# Some images tell dpkg to leave out manual pages; the file list above has
# shown that the package holds it.
if command -v man >/dev/null 2>&1 && [ -e /usr/share/man/man1/imgspill.1.gz ]; then
	man -w imgspill >/dev/null 2>&1 || fail "man cannot find the installed page"
fi

if command -v hardening-check >/dev/null 2>&1; then
	# Debian 12's start files carry no control-flow protection note, so
	# no program linked there has one; everything else must be there.
	hardening-check --nocfprotection /usr/bin/imgspill || fail "hardening-check"
else
	echo "hardening-check (devscripts) is not installed; hardening not checked"
fi

dpkg -r imgspill >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r failed"; }
[ ! -e /usr/bin/imgspill ] || fail "/usr/bin/imgspill left behind"
echo "package builds, installs, runs and removes cleanly"
