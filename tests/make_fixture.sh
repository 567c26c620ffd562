#!/bin/sh
# make_fixture.sh OUT IN COMMAND...: runs COMMAND with standard input from
# IN and standard output into OUT, which appears only if COMMAND succeeds.
set -e
out=$1
in=$2
shift 2
"$@" < "$in" > "$out.part"
mv "$out.part" "$out"
