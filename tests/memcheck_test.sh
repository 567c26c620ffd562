#!/bin/sh
# Runs the tool under valgrind's memcheck on a success, a read failure, a
# write failure, a cut input, a missing input and a target in a missing
# directory: each must end with its own status, and memcheck must report no
# invalid read or write and no use of an uninitialised value. With FAIL_LIB (the library that makes one fstat fail),
# also where fstat fails on standard output and the input is missing, so
# that nothing is known about either to compare.
# Usage: memcheck_test.sh TOOL SAMPLE_GZ [FAIL_LIB]
set -eu
. "$(dirname -- "$0")/lib.sh"
tool=$1
sample=$2
fail_lib=${3:-}
skip_without valgrind
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A gzip header followed by a block of the reserved type.
printf '\037\213\010\000\000\000\000\000\000\003\007\000\000\000' >"$work/corrupt.gz"
head -c 2000 "$sample" >"$work/cut.gz"

failed=0
# check NAME STATUS INPUT TARGET [NAME=VALUE...]: the settings go into the
# environment of valgrind and the tool.
check() {
	name=$1 want=$2 input=$3 target=$4
	shift 4
	status=0
	env "$@" valgrind --quiet --error-exitcode=99 --track-origins=yes \
		--errors-for-leak-kinds=none --log-file="$work/$name.log" \
		"$tool" "$input" "$target" >/dev/null 2>"$work/$name.err" || status=$?
	if [ "$status" -ne "$want" ] || [ -s "$work/$name.log" ]; then
		echo "FAIL $name: status $status, wanted $want"
		cat "$work/$name.log" "$work/$name.err"
		failed=1
	else
		echo "ok   $name: status $status, memcheck clean"
	fi
}
check success 0 "$sample" "$work/target"
check read_failure 1 "$work/corrupt.gz" "$work/target"
check write_failure 246 "$sample" /dev/full
check cut_input 247 "$work/cut.gz" "$work/target"
check missing_input 253 "$work/missing.gz" "$work/target"
check missing_target_directory 252 "$sample" "$work/missing/target"
if [ -n "$fail_lib" ]; then
	check missing_input_and_stdout_unknown 253 "$work/missing.gz" \
		"$work/target" LD_PRELOAD="$fail_lib" IMGSPILL_TEST_FAIL_FSTAT=1
fi
exit "$failed"
