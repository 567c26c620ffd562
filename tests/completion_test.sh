#!/bin/sh
# The bash completion, driven by bash-completion's own functions as a
# terminal's Tab would drive them: the image completes as a file, the names
# of images first; the target completes as the whole disks that are
# present, removable ones first, once the word starts with /dev/, and as a
# file otherwise.
# Usage: completion_test.sh COMPLETION_FILE
set -eu
. "$(dirname -- "$0")/lib.sh"
script=$1
framework=/usr/share/bash-completion/bash_completion
skip_without bash
[ -r "$framework" ] || skip "bash-completion is not installed"
work=$(mktemp -d)
loop=
cleanup() {
	[ -z "$loop" ] || losetup -d "$loop"
	rm -rf "$work"
}
trap cleanup EXIT

# What Tab offers for the command line "$@", its last word the one being
# completed, one candidate a line, in the directory $dir (default: $work).
# With $around set to a command, that command's output is given just
# before the offer and again just after it, each ended by a line "--".
offered() {
	(cd "${dir:-$work}" && bash -c '
		. "$1" && . "$2" && shift 2
		[ -z "$around" ] || { sh -c "$around"; echo --; }
		COMP_WORDS=("$@")
		COMP_CWORD=$(($# - 1))
		COMP_LINE="$*"
		COMP_POINT=${#COMP_LINE}
		COMPREPLY=()
		_imgspill imgspill "${COMP_WORDS[COMP_CWORD]}" \
		    "${COMP_WORDS[COMP_CWORD - 1]}"
		offer=("${COMPREPLY[@]}")
		[ -z "$around" ] || { sh -c "$around"; echo --; }
		[ ${#offer[@]} -eq 0 ] || printf "%s\n" "${offer[@]}"
	' bash "$framework" "$script" "$@")
}
around=
export around

: >"$work/disk.img.gz"
: >"$work/target.img"
[ "$(offered imgspill di)" = disk.img.gz ] ||
	fail "the image did not complete as a file: $(offered imgspill di)"
[ "$(offered imgspill disk.img.gz tar)" = target.img ] ||
	fail "a target outside /dev did not complete as a file: $(offered imgspill disk.img.gz tar)"
[ -z "$(offered imgspill disk.img.gz target.img '')" ] ||
	fail "a third operand was offered: $(offered imgspill disk.img.gz target.img '')"

# The image: names that end as an image's first, in any case, each group
# sorted; a directory stays with the rest, whatever its name.
dir=$work/images
mkdir -p "$dir/sub" "$dir/old.img"
for name in a.img b.raw c.iso d.img.gz e.img.xz f.img.zst g.img.bz2 h.IMG.XZ \
    a-notes.txt disk.img.sha256 image.tar zimg; do
	: >"$dir/$name"
done
want='a.img
b.raw
c.iso
d.img.gz
e.img.xz
f.img.zst
g.img.bz2
h.IMG.XZ
a-notes.txt
disk.img.sha256
image.tar
old.img
sub
zimg'
got=$(offered imgspill '')
[ "$got" = "$want" ] || fail "the image's candidates in this order: $(echo $got)"
[ "$(offered imgspill e)" = e.img.xz ] ||
	fail "the image e did not complete to e.img.xz: $(offered imgspill e)"
dir=

# The order and the choice, on a block directory laid out as /sys/block
# is: a fixed disk, a card, a card reader without a card, and the
# partitions, which are not whole disks, left out.
fake=$work/block
disk() {  # NAME SIZE REMOVABLE
	mkdir -p "$fake/$1"
	echo "$2" >"$fake/$1/size"
	echo "$3" >"$fake/$1/removable"
}
disk mmcblk0 62333952 0
disk sda 976773168 0
disk sdb 30310400 1
disk sdc 0 1
disks=$(bash -c '. "$1" && . "$2" && _imgspill_disks "$3"' bash \
    "$framework" "$script" "$fake")
[ "$disks" = "/dev/sdb
/dev/mmcblk0
/dev/sda" ] || fail "disks offered in this order: $disks"

# On this machine: every disk offered is a whole disk with a medium, and
# each starts with the word typed. As root, a loop device over a file is
# offered too.
if [ "$(id -u)" -eq 0 ] && command -v losetup >/dev/null 2>&1 &&
    command -v flock >/dev/null 2>&1; then
	hold_device_lock
	truncate -s 1M "$work/backing"
	loop=$(losetup --find --show "$work/backing")
fi
# Other programs attach and detach loop devices meanwhile, so the offer is
# judged against the disks present when it was made: those listed, from
# /sys/block by this test's own reading, just before it and just after it,
# each list between two readings of the kernel's device event counter.
# Where the two agree, no device came or went in between, and the offer
# must be exactly that list; else the offer is made again.
around='cat /sys/kernel/uevent_seqnum 2>/dev/null
for sys in /sys/block/*; do
	size=$(cat "$sys/size" 2>/dev/null) && [ "$size" != 0 ] || continue
	rm=$(cat "$sys/removable" 2>/dev/null) || rm=0
	echo "$rm /dev/${sys##*/}"
done | sort -s -k1,1r | cut -d" " -f2
cat /sys/kernel/uevent_seqnum 2>/dev/null'
tries=0
while :; do
	tries=$((tries + 1))
	result=$(offered imgspill disk.img.gz /dev/)
	before=$(printf '%s\n' "$result" | sed '/^--$/q' | sed '$d')
	after=$(printf '%s\n' "$result" | sed '1,/^--$/d' | sed '/^--$/q' | sed '$d')
	all=$(printf '%s\n' "$result" | sed '1,/^--$/d' | sed '1,/^--$/d')
	[ "$before" != "$after" ] || break
	[ "$tries" -lt 50 ] ||
		skip "the disks present, or the device event counter, changed during each of 50 offers"
done
around=
present=$(printf '%s\n' "$before" | sed '1d;$d')
[ "$all" = "$present" ] ||
	fail "offered: $(echo $all); the disks present then, removable ones first: $(echo $present)"
if [ -n "$loop" ]; then
	printf '%s\n' "$all" | grep -qx "$loop" ||
		fail "$loop is attached but not offered: $all"
	for dev in $(offered imgspill disk.img.gz "${loop%?}"); do
		case $dev in
		"${loop%?}"*) ;;
		*) fail "$dev offered for ${loop%?}" ;;
		esac
	done
fi
echo "completes the image and a target outside /dev as files, and a target in /dev as the disks present: $(echo $all)"
