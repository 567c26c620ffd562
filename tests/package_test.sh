#!/bin/sh
# Checks the Debian package that dpkg-buildpackage made: lintian --pedantic
# on its .changes reports nothing; the package's fields, its architecture
# (that of the binary in it), its file list and the modes and owners of its
# members; one version everywhere (the changelog's last entry, the
# package, the manual page's header, the installed changelog). Where this
# machine runs that architecture, it then installs the package, runs the
# installed binary on an image, finds its manual page, checks its hardening,
# and purges it, which must leave none of its files behind. apt installs and
# purges, and waits for another apt or dpkg to finish.
# Needs root for the install; without root it stops after the checks of the
# files. The .changes names the version; the .deb lies beside it.
# Usage: package_test.sh CHANGES_FILE
set -eu
. "$(dirname -- "$0")/lib.sh"
changes=$1
skip_without dpkg dpkg-deb readelf
dir=$(dirname -- "$changes")
version=$(sed -n 's/^Version: //p' "$changes")
deb=$(sed -n 's/^ [0-9a-f]\{64\} [0-9]* \(imgspill_[^ ]*\.deb\)$/\1/p' "$changes")
if [ -z "$version" ] || [ -z "$deb" ]; then
	fail "$changes names no version or no imgspill .deb"
fi
deb=$dir/$deb
work=$(mktemp -d)
installed=no
cleanup() {
	[ "$installed" = no ] ||
		apt-get purge -y -q -o DPkg::Lock::Timeout=600 imgspill >/dev/null 2>&1 || true
	rm -rf "$work"
}
trap cleanup EXIT

if command -v lintian >/dev/null 2>&1; then
	# Every tag, down to the pedantic ones and the notes, fails.
	lintian --pedantic --info --allow-root "$changes" >"$work/lintian.log" 2>&1 ||
		{ cat "$work/lintian.log"; fail "lintian failed on $changes"; }
	[ ! -s "$work/lintian.log" ] || { cat "$work/lintian.log"; fail "lintian --pedantic reports tags"; }
	echo "lintian --pedantic: no tags on $(basename "$changes")"
else
	echo "lintian is not installed; the package was not checked by it"
fi

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = imgspill ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version is $(field Version), the changes say $version"
[ "$(field Section)" = utils ] || fail "Section is $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
# Depends, from dpkg-shlibdeps: the C library and the four decoders'.
# libarchive is loaded only where the input is an archive, so it is
# recommended (libarchive13; libarchive13t64 from Debian 13 on, with its
# 64-bit time_t), not a dependency.
for lib in libc6 zlib1g liblzma5 libzstd1 libbz2-1.0; do
	field Depends | tr ',' '\n' | grep -q "^ *$lib\( \|$\)" ||
		fail "Depends lacks $lib: $(field Depends)"
done
case $(field Depends) in
*libarchive*) fail "Depends names libarchive, which is loaded at run time: $(field Depends)" ;;
esac
[ "$(field Recommends)" = "libarchive13 | libarchive13t64" ] ||
	fail "Recommends is $(field Recommends)"
# The package is for the architecture of the binary in it.
arch=$(field Architecture)
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/bin/imgspill >"$work/imgspill"
# Stripped as debhelper strips: no symbols and no compiler's .comment (the
# symbols are in the -dbgsym package).
sections=$(readelf -S -W "$work/imgspill")
case $sections in
*" .symtab "* | *" .comment "*) fail "the packaged binary keeps .symtab or .comment: $sections" ;;
esac
machine=$(readelf -h "$work/imgspill" | sed -n 's/^ *Machine: *//p')
class=$(readelf -h "$work/imgspill" | sed -n 's/^ *Class: *//p')
flags=$(readelf -h "$work/imgspill" | sed -n 's/^ *Flags: *//p')
case $arch in
amd64) want="Advanced Micro Devices X86-64 ELF64" ;;
i386) want="Intel 80386 ELF32" ;;
armel | armhf) want="ARM ELF32" ;;
arm64) want="AArch64 ELF64" ;;
*) fail "unexpected Architecture $arch" ;;
esac
[ "$machine $class" = "$want" ] ||
	fail "Architecture $arch, but the binary is $machine $class"
# armel is the soft-float ABI, armhf the hard-float one.
case $arch:$flags in
armel:*hard-float* | armhf:*soft-float*) fail "Architecture $arch, but the binary's flags are: $flags" ;;
esac

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort)
expected='./usr/bin/imgspill
./usr/share/bash-completion/completions/imgspill
./usr/share/doc/imgspill/changelog.gz
./usr/share/doc/imgspill/copyright
./usr/share/man/man1/imgspill.1.gz'
[ "$files" = "$expected" ] || fail "file list is:
$files"
# Directories 0755, files 0644, the program 0755, all root's.
odd=$(dpkg-deb -c "$deb" | awk '!(($1 == "drwxr-xr-x" || $1 == "-rw-r--r--" ||
	($1 == "-rwxr-xr-x" && $NF == "./usr/bin/imgspill")) && $2 == "root/root")')
[ -z "$odd" ] || fail "members with other modes or owners:
$odd"
member() { dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "$1"; }
member ./usr/share/man/man1/imgspill.1.gz | gzip -dc >"$work/page" || fail "the manual page is not gzip"
head -n 1 "$work/page" | grep -q "^\.TH IMGSPILL 1 [0-9-]* \"imgspill $version\" " ||
	fail "the manual page's header does not name $version: $(head -n 1 "$work/page")"
member ./usr/share/doc/imgspill/changelog.gz | gzip -dc >"$work/changelog" ||
	fail "the changelog is not gzip"
head -n 1 "$work/changelog" | grep -q "^imgspill ($version) " ||
	fail "the changelog's last entry is not $version: $(head -n 1 "$work/changelog")"
# The page's date is the last entry's, as its trailer line writes it.
day=$(sed -n 's/^ -- .*>  [A-Z][a-z][a-z], \([0-9]* [A-Z][a-z][a-z] [0-9]*\) .*/\1/p' "$work/changelog" | sed 1q)
released=$(LC_ALL=C date -d "$day" +%F) || fail "no date in the changelog's trailer line: $day"
head -n 1 "$work/page" | grep -q "^\.TH IMGSPILL 1 $released " ||
	fail "the manual page's header does not carry the release date $released: $(head -n 1 "$work/page")"
member ./usr/share/doc/imgspill/copyright >"$work/copyright"
grep -q '^License: Expat$' "$work/copyright" || fail "the copyright file names no MIT (Expat) licence"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' "$work/copyright" ||
	fail "the copyright file is not in the machine-readable format"
echo "imgspill $version for $arch: fields, ELF $machine $class, files, modes and one version checked"

# Installed and run where this machine runs the architecture itself; a
# package for another one is checked above and left at that.
case "$(dpkg --print-architecture):$arch" in
amd64:amd64 | amd64:i386 | i386:i386 | arm64:arm64 | armhf:armhf) ;;
*)
	echo "this machine cannot run $arch itself: the package is not installed"
	exit 0
	;;
esac
skip_unless_root "installing the package needs root"
if dpkg-query -W -f='${Status}' imgspill 2>/dev/null | grep -q 'ok installed'; then
	skip "an imgspill package is installed already; not touching it"
fi
# apt waits for another apt or dpkg to finish, as on a shared machine.
apt() {
	DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=600 "$@" \
		>"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get $* failed"; }
}
installed=yes
apt install --no-install-recommends "$(cd "$(dirname -- "$deb")" && pwd)/$(basename -- "$deb")"
[ -x /usr/bin/imgspill ] || fail "/usr/bin/imgspill is missing"
head -c $((25 * 1024 * 1024)) /dev/urandom >"$work/image"
gzip -1 -c "$work/image" >"$work/image.gz"
out=$(run_tool /usr/bin/imgspill "$work/image.gz" "$work/target") || fail "installed binary failed"
[ "$out" = "$(expected_progress 3)" ] || fail "installed binary printed: $out"
cmp "$work/image" "$work/target" || fail "the image was not written exactly"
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
	# shellcheck disable=SC2086 # the waivers are words
	hardening-check $waive /usr/bin/imgspill || fail "hardening-check"
else
	echo "hardening-check (devscripts) is not installed; hardening not checked"
fi

# Removed and purged in one step: apt knows no package that is only
# removed and that no archive of its offers.
apt purge imgspill
installed=no
for path in /usr/bin/imgspill /usr/share/man/man1/imgspill.1.gz /usr/share/doc/imgspill \
    /usr/share/bash-completion/completions/imgspill; do
	[ ! -e "$path" ] || fail "$path left behind"
done
dpkg-query -W imgspill >/dev/null 2>&1 && fail "dpkg still knows imgspill after the purge"
echo "package installs, runs, and is removed and purged cleanly"
