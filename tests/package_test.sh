#!/bin/sh
# Builds the Debian package from the build tree, checks its fields and file
# list, runs lintian on it where lintian is installed, installs it, runs the
# installed binary on the sample image, checks its hardening, and removes it
# again. Needs root and dpkg.
# Usage: package_test.sh BUILD_DIR VERSION BUILD_TYPE COMPILER_ID
# (BUILD_TYPE and COMPILER_ID as CMake names them: Release, GNU, Clang...)
set -eu
. "$(dirname -- "$0")/lib.sh"
build=$1
version=$2
build_type=$3
compiler=$4
skip_unless_root "installing the package needs root"
skip_without dpkg dpkg-deb dpkg-shlibdeps cpack
if dpkg-query -W -f='${Status}' imgspill 2>/dev/null | grep -q 'ok installed'; then
	skip "an imgspill package is installed already; not touching it"
fi

work=$(mktemp -d)
trap 'dpkg -r imgspill >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
	{ cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/out/imgspill_"$version"_*.deb)

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = imgspill ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version is $(field Version)"
[ "$(field Section)" = utils ] || fail "Section is $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
# The package is for the architecture of the binary in it.
arch=$(field Architecture)
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/bin/imgspill >"$work/imgspill"
machine=$(readelf -h "$work/imgspill" | sed -n 's/^ *Machine: *//p')
class=$(readelf -h "$work/imgspill" | sed -n 's/^ *Class: *//p')
case $arch in
amd64) want="Advanced Micro Devices X86-64 ELF64" ;;
i386) want="Intel 80386 ELF32" ;;
armel | armhf) want="ARM ELF32" ;;
arm64) want="AArch64 ELF64" ;;
*) fail "unexpected Architecture $arch" ;;
esac
[ "$machine $class" = "$want" ] ||
	fail "Architecture $arch, but the binary is $machine $class"
field Depends | grep -q 'zlib1g' || fail "Depends lacks zlib1g: $(field Depends)"
field Depends | grep -q 'libc6' || fail "Depends lacks libc6: $(field Depends)"

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort)
expected='./usr/bin/imgspill
./usr/share/doc/imgspill/changelog.gz
./usr/share/doc/imgspill/copyright
./usr/share/man/man1/imgspill.1.gz'
[ "$files" = "$expected" ] || fail "file list is:
$files"
member() { dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "$1"; }
member ./usr/share/man/man1/imgspill.1.gz | gzip -dc >"$work/page" || fail "the manual page is not gzip"
head -n 1 "$work/page" | grep -q "^\.TH IMGSPILL 1 [0-9-]* \"imgspill $version\" " ||
	fail "the manual page's header does not name $version: $(head -n 1 "$work/page")"
member ./usr/share/doc/imgspill/changelog.gz | gzip -dc >"$work/changelog" ||
	fail "the changelog is not gzip"
head -n 1 "$work/changelog" | grep -q "^imgspill ($version) " ||
	fail "the changelog's last entry is not $version: $(head -n 1 "$work/changelog")"
member ./usr/share/doc/imgspill/copyright | grep -q '^License: Expat$' ||
	fail "the copyright file names no MIT (Expat) licence"

if command -v lintian >/dev/null 2>&1; then
	# Any error or warning fails; lintian's own notes go to the log.
	lintian --allow-root "$deb" >"$work/lintian.log" 2>&1 || true
	cat "$work/lintian.log"
	if grep -q '^[EW]: ' "$work/lintian.log"; then
		fail "lintian reports errors or warnings"
	fi
else
	echo "lintian is not installed; the package was not checked by it"
fi

# Installed and run where this machine runs the architecture itself; a
# package for another one is checked above and left at that.
case "$(dpkg --print-architecture):$arch" in
amd64:amd64 | amd64:i386 | i386:i386 | arm64:arm64 | armhf:armhf) ;;
*)
	echo "package for $arch checked (fields, ELF $machine $class, lintian); this machine cannot run it natively, so it is not installed"
	exit 0
	;;
esac
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
[ -x /usr/bin/imgspill ] || fail "/usr/bin/imgspill is missing"
out=$(run_tool /usr/bin/imgspill "$build/sample.img.gz" "$work/sample.img") || fail "installed binary failed"
[ "$out" = "$(expected_progress 3)" ] || fail "installed binary printed: $out"
[ "$(gzip -dc "$build/sample.img.gz" | cmp - "$work/sample.img" && echo same)" = same ] ||
	fail "the sample image was not written exactly"
# Some images tell dpkg to leave out manual pages; the file list above has
# shown that the package holds it.
if command -v man >/dev/null 2>&1 && [ -e /usr/share/man/man1/imgspill.1.gz ]; then
	man -w imgspill >/dev/null 2>&1 || fail "man cannot find the installed page"
fi

if command -v hardening-check >/dev/null 2>&1; then
	# Debian's start files carry no control-flow protection note, nor,
	# from Debian 13 on, a branch protection one, so no program linked
	# there has either; an older hardening-check knows no branch
	# protection and rejects the option. Everything else must be there.
	waive=--nocfprotection
	if hardening-check --help 2>&1 | grep -q -- --nobranchprotection; then
		waive="$waive --nobranchprotection"
	fi
	# The checked C library calls come with optimisation only, which a
	# Debug build has not; and clang has no checked printf or fprintf,
	# the tool's only calls that glibc checks. Such a binary rightly has
	# none.
	if [ "$build_type" = Debug ] || [ "$compiler" = Clang ]; then
		echo "a $compiler $build_type build has no checked C library calls: Fortify Source not required"
		waive="$waive --nofortify"
	fi
	# shellcheck disable=SC2086 # the waivers are words
	hardening-check $waive /usr/bin/imgspill || fail "hardening-check"
else
	echo "hardening-check (devscripts) is not installed; hardening not checked"
fi

dpkg -r imgspill >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r failed"; }
[ ! -e /usr/bin/imgspill ] || fail "/usr/bin/imgspill left behind"
echo "package builds, installs, runs and removes cleanly"
