#!/bin/sh
# cmake --install puts the binary in bin/ and the manual page in
# share/man/man1/ under the chosen prefix, and honours DESTDIR; with
# --strip the binary has no symbols; what it installed is listed in
# install_manifest.txt; CONTRIBUTING.md's uninstall recipe removes exactly those
# files, also of a staged install, and leaves a real install beside it
# alone. (The Debian package's modes, compression and stripping are
# debhelper's, and tests/package_test.sh checks them.)
# Usage: install_test.sh BUILD_DIR CONTRIBUTING.md
set -eu
. "$(dirname -- "$0")/lib.sh"
build=$1
readme=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
[ -x "$work/prefix/bin/imgspill" ] || fail "no bin/imgspill under the prefix"
[ -f "$work/prefix/share/man/man1/imgspill.1" ] || fail "no share/man/man1/imgspill.1"

DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/imgspill >/dev/null
[ -x "$work/stage/opt/imgspill/bin/imgspill" ] || fail "DESTDIR not honoured for the binary"
[ -f "$work/stage/opt/imgspill/share/man/man1/imgspill.1" ] || fail "DESTDIR not honoured for the manual page"
[ ! -e /opt/imgspill ] || fail "installed outside DESTDIR"

out=$(run_tool "$work/prefix/bin/imgspill" "$build/sample.img.gz" "$work/sample.img")
[ "$out" = "$(expected_progress 3)" ] || fail "installed binary printed: $out"
# CONTRIBUTING.md's way to remove an install: the block after its marker line,
# with the prefix it names replaced and sudo left out. It must remove every
# file that the install put under the prefix, so the files it names
# must be those that install_manifest.txt lists.
recipe=$(awk '/^<!-- the uninstall recipe/ { found = 1; next }
	found && /^```sh$/ { inside = 1; next }
	inside && /^```$/ { exit }
	inside { print }' "$readme")
[ -n "$recipe" ] || fail "no uninstall recipe found in $readme"
uninstall() {
	printf '%s\n' "$recipe" |
	    sed "s|^prefix=/usr/local\$|prefix='$1'|; s/sudo //g" | sh ||
		fail "the uninstall recipe failed for $1"
}
cmake --install "$build" --prefix "$work/manifest" >/dev/null
listed=$(sort "$build/install_manifest.txt")
[ "$listed" = "$work/manifest/bin/imgspill
$work/manifest/share/man/man1/imgspill.1" ] || fail "install_manifest.txt lists:
$listed"
uninstall "$work/manifest"
left=$(find "$work/manifest" ! -type d)
[ -z "$left" ] || fail "left after CONTRIBUTING.md's uninstall recipe: $left"
# A staged install over a real one: install_manifest.txt then lists the
# real paths, without DESTDIR, and removing what it lists would delete the
# real install. The recipe, given the staged prefix, removes the staged
# files alone.
cmake --install "$build" --prefix "$work/real" >/dev/null
DESTDIR="$work/over" cmake --install "$build" --prefix "$work/real" >/dev/null
grep -qx "$work/real/bin/imgspill" "$build/install_manifest.txt" ||
	fail "install_manifest.txt of a staged install lists: $(cat "$build/install_manifest.txt")"
uninstall "$work/over$work/real"
left=$(find "$work/over" ! -type d)
[ -z "$left" ] || fail "left in the stage after CONTRIBUTING.md's uninstall recipe: $left"
[ -x "$work/real/bin/imgspill" ] || fail "removing the staged install removed the real one"

# --strip drops the symbols; a plain install keeps them.
cmake --install "$build" --prefix "$work/stripped" --strip >/dev/null
sections=$(readelf -S -W "$work/stripped/bin/imgspill")
case $sections in
*" .symtab "*) fail "--strip left .symtab: $sections" ;;
esac
readelf -S -W "$work/prefix/bin/imgspill" | grep -q ' \.symtab ' ||
	fail "a plain install has no symbols: was it stripped?"
echo "installs under the prefix and under DESTDIR, strips with --strip, and uninstalls from its manifest"
