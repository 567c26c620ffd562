#!/bin/sh
# cmake --install puts the binary in bin/ and the manual page in
# share/man/man1/ under the chosen prefix, and honours DESTDIR; with
# --strip the binary has no symbols; what it installed is listed in
# install_manifest.txt, and removing those files leaves nothing but
# directories. (The Debian package's modes, compression and stripping are
# debhelper's, and tests/package_test.sh checks them.)
# Usage: install_test.sh BUILD_DIR
set -eu
. "$(dirname -- "$0")/lib.sh"
build=$1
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
# The README's way to remove a source install.
cmake --install "$build" --prefix "$work/manifest" >/dev/null
listed=$(sort "$build/install_manifest.txt")
[ "$listed" = "$work/manifest/bin/imgspill
$work/manifest/share/man/man1/imgspill.1" ] || fail "install_manifest.txt lists:
$listed"
xargs rm -f -- <"$build/install_manifest.txt"
left=$(find "$work/manifest" ! -type d)
[ -z "$left" ] || fail "left after removing what install_manifest.txt lists: $left"

# --strip drops the symbols; a plain install keeps them.
cmake --install "$build" --prefix "$work/stripped" --strip >/dev/null
sections=$(readelf -S -W "$work/stripped/bin/imgspill")
case $sections in
*" .symtab "*) fail "--strip left .symtab: $sections" ;;
esac
readelf -S -W "$work/prefix/bin/imgspill" | grep -q ' \.symtab ' ||
	fail "a plain install has no symbols: was it stripped?"
echo "installs under the prefix and under DESTDIR, strips with --strip, and uninstalls from its manifest"
