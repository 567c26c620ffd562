#!/bin/sh
# Runs after the simulated-device tests, whatever became of them, on the
# entries that each device of this build leaves in REGISTRY_DIR while it
# exists: kills the device's daemon, detaches every loop device over its
# medium, unmounts it, removes its directory, and fails if it had to, so that a test that leaves one
# behind is seen. A test killed on its timeout leaves its device to this.
# Devices of another build, or of a suite running beside this one, have no
# entry here and are left alone.
# Usage: leftovers.sh REGISTRY_DIR
set -u
registry=$1
found=0
for entry in "$registry"/*; do
	[ -f "$entry" ] || continue
	mnt=$(cat "$entry")
	for pid in $(pgrep -x imgspill_simdev); do
		tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qxF "$mnt" || continue
		echo "left behind: simulated device daemon $pid"
		kill -9 "$pid"
		found=1
	done
	for node in $(losetup -n -O NAME -j "$mnt/medium" 2>/dev/null); do
		echo "left behind: loop device $node over $mnt/medium"
		losetup -d "$node"
		found=1
	done
	if awk -v m="$mnt" '$2 == m { f = 1 } END { exit !f }' /proc/mounts; then
		echo "left behind: simulated device mounted at $mnt"
		umount -l "$mnt"
		found=1
	fi
	# The test's own directory, with the device's images in it.
	dir=${mnt%/mnt}
	case $dir in */imgspill-test-*) rm -rf "$dir" ;; esac
	rm -f "$entry"
done
[ "$found" -eq 0 ] && echo "nothing left behind"
exit "$found"
