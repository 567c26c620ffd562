#!/bin/sh
# The bash completion, driven by bash-completion's own functions as a
# terminal's Tab would drive them: the image completes as a file; the target
# completes as the whole disks that are present, removable ones first, once
# the word starts with /dev/, and as a file otherwise.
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
# completed, one candidate a line.
offered() {
	(cd "$work" && bash -c '
		. "$1" && . "$2" && shift 2
		COMP_WORDS=("$@")
		COMP_CWORD=$(($# - 1))
		COMP_LINE="$*"
		COMP_POINT=${#COMP_LINE}
		COMPREPLY=()
		_imgspill imgspill "${COMP_WORDS[COMP_CWORD]}" \
		    "${COMP_WORDS[COMP_CWORD - 1]}"
		[ ${#COMPREPLY[@]} -eq 0 ] || printf "%s\n" "${COMPREPLY[@]}"
	' bash "$framework" "$script" "$@")
}

: >"$work/disk.img.gz"
: >"$work/target.img"
[ "$(offered imgspill di)" = disk.img.gz ] ||
	fail "the image did not complete as a file: $(offered imgspill di)"
[ "$(offered imgspill disk.img.gz tar)" = target.img ] ||
	fail "a target outside /dev did not complete as a file: $(offered imgspill disk.img.gz tar)"
[ -z "$(offered imgspill disk.img.gz target.img '')" ] ||
	fail "a third operand was offered: $(offered imgspill disk.img.gz target.img '')"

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
if [ "$(id -u)" -eq 0 ] && command -v losetup >/dev/null 2>&1; then
	truncate -s 1M "$work/backing"
	loop=$(losetup --find --show "$work/backing")
fi
all=$(offered imgspill disk.img.gz /dev/)
for dev in $all; do
	[ -r "/sys/block/${dev#/dev/}/size" ] ||
		fail "$dev is offered but is not a whole disk"
	[ "$(cat "/sys/block/${dev#/dev/}/size")" != 0 ] ||
		fail "$dev is offered but holds no medium"
done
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
