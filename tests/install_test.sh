#!/bin/sh
# cmake --install puts the binary in bin/ and the manual page in
# share/man/man1/ under the chosen prefix, and honours DESTDIR.
# Usage: install_test.sh BUILD_DIR
set -eu
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
[ -x "$work/prefix/bin/imgspill" ] || fail "no bin/imgspill under the prefix"
[ -f "$work/prefix/share/man/man1/imgspill.1.gz" ] || fail "no share/man/man1/imgspill.1.gz"

DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/imgspill >/dev/null
[ -x "$work/stage/opt/imgspill/bin/imgspill" ] || fail "DESTDIR not honoured for the binary"
[ -f "$work/stage/opt/imgspill/share/man/man1/imgspill.1.gz" ] || fail "DESTDIR not honoured for the manual page"
[ ! -e /opt/imgspill ] || fail "installed outside DESTDIR"

# Descriptors that the test runner leaves open are closed, so the target
# is descriptor 3 as in a shell.
out=$("$work/prefix/bin/imgspill" "$build/sample.img.gz" "$work/sample.img" 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-)
[ "$out" = "Writing to 3
10 MB
20 MB
30 MB" ] || fail "installed binary printed: $out"
echo "installs under the prefix and under DESTDIR"
