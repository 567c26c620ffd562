# shellcheck shell=sh
# What the shell tests share: failing, skipping, running the tool as a shell
# would, and the progress text it prints. POSIX sh. A test sources it first,
# from beside itself (ctest runs each as `sh SOURCE_DIR/tests/NAME.sh`, so $0
# names the directory):
#	. "$(dirname -- "$0")/lib.sh"

# Ends the test as failed, saying why.
fail() {
	echo "FAIL: $*"
	exit 1
}

# Ends the test as skipped (status 77, the tests' SKIP_RETURN_CODE), saying
# why.
skip() {
	echo "$*; skipped"
	exit 77
}

# Skips the test, saying why root is needed, unless it runs as root.
skip_unless_root() {
	[ "$(id -u)" -eq 0 ] || skip "$*"
}

# Skips the test unless every command named is installed.
skip_without() {
	while [ $# -gt 0 ]; do
		command -v "$1" >/dev/null 2>&1 || skip "$1 is not installed"
		shift
	done
}

# Takes the device lock of the tests that mount file systems, attach loop
# devices or make mount namespaces (DeviceLock in loop_device.h: flock on the
# same file) for the rest of the test, on descriptor 9, which run_tool
# closes for the tool. Waits for at most $IMGSPILL_DEVICE_LOCK_WAIT seconds
# (300 if unset; CTest sets it for the tests that take the lock), then fails
# naming the last test that took it.
hold_device_lock() {
	device_lock=/run/lock/imgspill-devices.lock
	[ -d /run/lock ] || mkdir -p -m 1777 /run/lock ||
		fail "cannot make /run/lock for the device lock"
	# Made only where missing: an O_CREAT open of a file that another
	# user owns, in a sticky directory, is refused even to root.
	[ -e "$device_lock" ] || : >>"$device_lock" ||
		fail "cannot make $device_lock"
	exec 9<"$device_lock" || fail "cannot open $device_lock"
	flock -w "${IMGSPILL_DEVICE_LOCK_WAIT:-300}" 9 ||
		fail "waited ${IMGSPILL_DEVICE_LOCK_WAIT:-300} s for $device_lock, last taken by $(cat "$device_lock")"
	echo "pid $$: sh $0" >"$device_lock"
}

# Runs the tool (the command and its arguments) with the descriptors above 2
# that the test runner leaves open closed, so that the target gets
# descriptor 3, as from a shell.
run_tool() {
	"$@" 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-
}

# What a successful run prints for a stream of this many chunks.
expected_progress() (
	echo "Writing to 3"
	chunk=1
	while [ "$chunk" -le "$1" ]; do
		echo "$((10 * chunk)) MB"
		chunk=$((chunk + 1))
	done
)
