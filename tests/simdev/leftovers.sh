#!/bin/sh
# Runs after the simulated-device tests, whatever became of them: detaches
# every loop device over a simulated device's medium, unmounts every
# simulated device, and fails if it had to, so that a test that leaves one
# behind is seen. A test killed on its timeout leaves its device to this. A
# device whose daemon still has its test as parent belongs to a suite that
# is running now (another build's, say, also in a chroot) and is left alone.
set -u
found=0
in_use() {
	for pid in $(pgrep -x imgspill_simdev); do
		# A daemon in another root (a suite run in a chroot) names its
		# mount point as seen from there.
		root=$(readlink "/proc/$pid/root" 2>/dev/null)
		[ "$root" = / ] && root=
		tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null |
			grep -qF " ${1#"$root"} " || continue
		case $1 in "$root"/*) ;; *) continue ;; esac
		parent=$(awk '{ print $4 }' "/proc/$pid/stat" 2>/dev/null)
		[ -n "$parent" ] && [ "$parent" -ne 1 ] &&
			tr '\0' ' ' <"/proc/$parent/cmdline" 2>/dev/null |
			grep -q imgspill_device_tests && return 0
		echo "left behind: simulated device daemon $pid"
		kill -9 "$pid"
		found=1
	done
	return 1
}
mounts=$(awk '$3 == "fuse.imgspill_simdev" { print $2 }' /proc/mounts)
for mnt in $mounts; do
	in_use "$mnt" && continue
	for node in $(losetup -n -O NAME -j "$mnt/medium" 2>/dev/null); do
		echo "left behind: loop device $node over $mnt/medium"
		losetup -d "$node"
		found=1
	done
	echo "left behind: simulated device mounted at $mnt"
	umount -l "$mnt"
	found=1
done
[ "$found" -eq 0 ] && echo "nothing left behind"
exit "$found"
