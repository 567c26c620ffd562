#!/bin/sh
# The manual page renders with groff and man without a single warning, and
# without a stray space before punctuation.
# Usage: man_page_test.sh PAGE
set -u
. "$(dirname -- "$0")/lib.sh"
page=$1
skip_without groff
warnings=$(groff -man -ww -z "$page" 2>&1) || { echo "groff failed: $warnings"; exit 1; }
if [ -n "$warnings" ]; then
	echo "groff warns:"; echo "$warnings"; exit 1
fi
# A font macro with one font (.B, .I) sets every argument in it, joined by
# spaces: punctuation given as an argument of its own renders after a
# stray space (".I .img.xz ," gives ".img.xz ,"). .BR and .IR join without one.
stray_space=$(grep -n '^\.[BI] .* [],.;:)!?]$' "$page" || true)
if [ -n "$stray_space" ]; then
	echo "punctuation after a space in a one-font macro (use .BR or .IR):"; echo "$stray_space"; exit 1
fi
# Layout: in EXIT STATUS every line of an item, up to the last item's tag,
# stands at the item's indent or deeper. A sentence that falls back to the
# section margin after an example block has lost its item.
stray=$(groff -man -Tascii -P-cbou -rLL=80n "$page" 2>/dev/null | awk '
/^EXIT STATUS$/ { inside = 1; next }
inside && /^[A-Z]/ { inside = 0 }
!inside || /^$/ { next }
/^       [0-9]+ / { tagged = NR; kept = kept held; held = ""; next }
tagged && /^       [^ ]/ { held = held $0 "\n" }
END { printf "%s", kept }')
if [ -n "$stray" ]; then
	echo "lines of EXIT STATUS items at the section margin:"; echo "$stray"; exit 1
fi
if command -v man >/dev/null 2>&1; then
	rendered=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || { echo "man failed: $rendered"; exit 1; }
	if [ -n "$rendered" ]; then
		echo "man warns:"; echo "$rendered"; exit 1
	fi
	MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q 'EXIT STATUS' || { echo "man rendered no EXIT STATUS section"; exit 1; }
fi
echo "renders cleanly"
