#!/bin/sh
# The manual page renders with groff and man without a single warning.
# Usage: man_page_test.sh PAGE
set -u
page=$1
if ! command -v groff >/dev/null 2>&1; then
	echo "groff is not installed; skipped"
	exit 77
fi
warnings=$(groff -man -ww -z "$page" 2>&1) || { echo "groff failed: $warnings"; exit 1; }
if [ -n "$warnings" ]; then
	echo "groff warns:"; echo "$warnings"; exit 1
fi
if command -v man >/dev/null 2>&1; then
	rendered=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || { echo "man failed: $rendered"; exit 1; }
	if [ -n "$rendered" ]; then
		echo "man warns:"; echo "$rendered"; exit 1
	fi
	MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q 'EXIT STATUS' || { echo "man rendered no EXIT STATUS section"; exit 1; }
fi
echo "renders cleanly"
