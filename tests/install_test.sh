#!/bin/sh
# cmake --install puts the binary in bin/ and the manual page in
# share/man/man1/ under the chosen prefix, and honours DESTDIR; with
# --strip the binary is as bare as the package's; what it installed is
# listed in install_manifest.txt, and removing those files leaves nothing
# but directories. Directories it makes are 0755 under any umask.
# Usage: install_test.sh BUILD_DIR
set -eu
. "$(dirname -- "$0")/lib.sh"
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
[ -x "$work/prefix/bin/imgspill" ] || fail "no bin/imgspill under the prefix"
[ -f "$work/prefix/share/man/man1/imgspill.1.gz" ] || fail "no share/man/man1/imgspill.1.gz"

DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/imgspill >/dev/null
[ -x "$work/stage/opt/imgspill/bin/imgspill" ] || fail "DESTDIR not honoured for the binary"
[ -f "$work/stage/opt/imgspill/share/man/man1/imgspill.1.gz" ] || fail "DESTDIR not honoured for the manual page"
[ ! -e /opt/imgspill ] || fail "installed outside DESTDIR"

out=$(run_tool "$work/prefix/bin/imgspill" "$build/sample.img.gz" "$work/sample.img")
[ "$out" = "$(expected_progress 3)" ] || fail "installed binary printed: $out"
# The README's way to remove a source install.
cmake --install "$build" --prefix "$work/manifest" >/dev/null
listed=$(sort "$build/install_manifest.txt")
[ "$listed" = "$work/manifest/bin/imgspill
$work/manifest/share/doc/imgspill/changelog.gz
$work/manifest/share/doc/imgspill/copyright
$work/manifest/share/man/man1/imgspill.1.gz" ] || fail "install_manifest.txt lists:
$listed"
xargs rm -f -- <"$build/install_manifest.txt"
left=$(find "$work/manifest" ! -type d)
[ -z "$left" ] || fail "left after removing what install_manifest.txt lists: $left"

# --strip drops the symbols and the compiler's .comment, as the package
# does; a plain install keeps the symbols. Under umask 027 the
# directories made are 0755 all the same.
(umask 027 && cmake --install "$build" --prefix "$work/stripped" --strip >/dev/null)
sections=$(readelf -S -W "$work/stripped/bin/imgspill")
case $sections in
*" .symtab "* | *" .comment "*) fail "--strip left .symtab or .comment: $sections" ;;
esac
readelf -S -W "$work/prefix/bin/imgspill" | grep -q ' \.symtab ' ||
	fail "a plain install has no symbols: was it stripped?"
modes=$(find "$work/stripped" -type d ! -perm 0755)
[ -z "$modes" ] || fail "under umask 027, cmake --install made directories:
$modes"
echo "installs under the prefix and under DESTDIR, strips with --strip, and uninstalls from its manifest"
