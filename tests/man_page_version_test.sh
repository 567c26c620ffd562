#!/bin/sh
# The manual page in the source tree names the version and the date of
# debian/changelog's last entry, as the built page does: `man
# ./man/imgspill.1` in a checkout must not show an older release than the
# installed page. The built page's header is made from the changelog when
# CMake configures, so the source page's first line must be that line.
# Usage: man_page_version_test.sh SOURCE_PAGE BUILT_PAGE
set -u
. "$(dirname -- "$0")/lib.sh"
source_header=$(head -n 1 "$1")
built_header=$(head -n 1 "$2")
case $built_header in
'.TH '*) ;;
*) fail "the built page $2 begins with no .TH line: $built_header" ;;
esac
[ "$source_header" = "$built_header" ] || fail "the first line of $1 is
	$source_header
but debian/changelog's last entry makes it
	$built_header"
echo "the source page's header names the changelog's version and date"
