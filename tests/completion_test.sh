#!/bin/sh
# The bash completion, driven by bash-completion's own functions as a
# terminal's Tab would drive them: the image completes as a file, the names
# of images first; once the word starts with /dev/, the target completes as
# the devices present: the cards (removable, mmcblk*, USB-attached) first,
# then the other whole disks, then their partitions; as a file otherwise.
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
	[ -z "$loop" ] || { partx -d "$loop" 2>/dev/null || true; losetup -d "$loop"; }
	rm -rf "$work"
}
trap cleanup EXIT

# What Tab offers for the command line "$@", its last word the one being
# completed, one candidate a line, in the directory $dir (default: $work).
# With $around set to a command, that command's output is given just
# before the offer and again just after it, each ended by a line "--".
offered() {
	(cd "${dir:-$work}" && LC_ALL=C bash -c '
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

# The image: names that end as an image's or as an archive's that holds one
# first, in any case, each group sorted; a directory stays with the rest,
# whatever its name.
dir=$work/images
mkdir -p "$dir/sub" "$dir/old.img"
for name in a.img b.raw c.iso d.img.gz e.img.xz f.img.zst g.img.bz2 h.IMG.XZ \
    i.zip j.7z k.tar l.img.tar.lz4 m.tgz n.txz o.tzst p.tbz2 q.ZIP \
    r.tbz s.TB2 t.tz2 u.taz a-notes.txt disk.img.sha256 image.tarx v.tlz \
    zimg zip; do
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
i.zip
j.7z
k.tar
l.img.tar.lz4
m.tgz
n.txz
o.tzst
p.tbz2
q.ZIP
r.tbz
s.TB2
t.tz2
u.taz
a-notes.txt
disk.img.sha256
image.tarx
old.img
sub
v.tlz
zimg
zip'
got=$(offered imgspill '')
[ "$got" = "$want" ] || fail "the image's candidates in this order: $(echo $got)"
[ "$(offered imgspill e)" = e.img.xz ] ||
	fail "the image e did not complete to e.img.xz: $(offered imgspill e)"
dir=

# The order and the choice, on a block directory laid out as /sys/block
# is: a fixed disk with two partitions, a built-in card reader's card
# (mmcblk0, never flagged removable) with one, a card flagged removable
# with one, a USB disk whose bridge says fixed (its path in sysfs passes
# through the USB bus), a card reader without a card, and a partition of
# size 0, which are left out.
fake=$work/block
disk() {  # NAME SIZE REMOVABLE [WHERE: the device's real directory]
	if [ -n "${4-}" ]; then
		mkdir -p "$4/$1"
		ln -s "$4/$1" "$fake/$1"
	else
		mkdir -p "$fake/$1"
	fi
	echo "$2" >"$fake/$1/size"
	echo "$3" >"$fake/$1/removable"
}
part() {  # DISK NAME SIZE
	mkdir -p "$fake/$1/$2"
	echo "$3" >"$fake/$1/$2/size"
	echo 1 >"$fake/$1/$2/partition"
}
mkdir -p "$fake"
disk mmcblk0 62333952 0
part mmcblk0 mmcblk0p1 62325760
disk sda 976773168 0
part sda sda1 1048576
part sda sda2 975722496
part sda sda3 0
disk sdb 30310400 1
part sdb sdb1 30308352
disk sdc 0 1
disk sdd 60062500 0 "$work/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block"
disk sde 976773168 0 "$work/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block"
disks=$(bash -c '. "$1" && . "$2" && _imgspill_disks "$3"' bash \
    "$framework" "$script" "$fake")
[ "$disks" = "/dev/mmcblk0
/dev/sdb
/dev/sdd
/dev/sda
/dev/sde
/dev/mmcblk0p1
/dev/sdb1
/dev/sda1
/dev/sda2" ] || fail "devices offered in this order: $(echo $disks)"

# On this machine: every device offered is a disk or a partition with a
# medium, and each starts with the word typed. As root, a loop device over a
# file of one partition is offered too, and so is its partition where the
# kernel reads the table or partx adds it (whether it can is the kernel's to
# decide).
if [ "$(id -u)" -eq 0 ] && command -v losetup >/dev/null 2>&1 &&
    command -v flock >/dev/null 2>&1; then
	hold_device_lock
	truncate -s 2M "$work/backing"
	# A partition table of one partition, sectors 2048 to 4095.
	{ head -c 446 /dev/zero; printf '\0\0\0\0\203\0\0\0\0\10\0\0\0\10\0\0'
	  head -c 48 /dev/zero; printf '\125\252'; } |
		dd of="$work/backing" conv=notrunc status=none
	loop=$(losetup --find --show --partscan "$work/backing")
	# Added by hand where the kernel did not read the table itself.
	[ -e "/sys/block/${loop#/dev/}/${loop#/dev/}p1" ] ||
		! command -v partx >/dev/null 2>&1 || partx --add "$loop" 2>/dev/null || true
fi
# Other programs attach and detach loop devices meanwhile, so the offer is
# judged against the devices present when it was made, as lsblk shows them
# just before it and just after it, each list between two readings of the
# kernel's device event counter. Where the two agree, no device came or went
# in between, and the offer must be exactly that list: the cards' disks
# (removable, TRAN usb or mmc), the other disks, then the cards' partitions
# and the other partitions, each group in the order of the names, a
# partition by its disk's name first. Else the offer is made again.
skip_without lsblk
cat >"$work/present" <<'EOF'
cat /sys/kernel/uevent_seqnum 2>/dev/null
# lsblk's raw list: one space between columns, an empty column empty.
lsblk -a -r -n -p -b -o KNAME,TYPE,RM,TRAN,SIZE,PKNAME 2>/dev/null | awk -F '[ ]' '
seen[$1]++ || $5 == 0 { next }
$2 != "part" { card[$1] = $3 == 1 || $4 == "usb" || $4 == "mmc"; print (card[$1] ? 0 : 1), $1, $1; next }
{ print (card[$6] ? 2 : 3), $6, $1 }' | LC_ALL=C sort -k1,1n -k2,2 -k3,3 | cut -d" " -f3
cat /sys/kernel/uevent_seqnum 2>/dev/null
EOF
around="sh $work/present"
tries=0
while :; do
	tries=$((tries + 1))
	result=$(offered imgspill disk.img.gz /dev/)
	before=$(printf '%s\n' "$result" | sed '/^--$/q' | sed '$d')
	after=$(printf '%s\n' "$result" | sed '1,/^--$/d' | sed '/^--$/q' | sed '$d')
	all=$(printf '%s\n' "$result" | sed '1,/^--$/d' | sed '1,/^--$/d')
	[ "$before" != "$after" ] || break
	[ "$tries" -lt 50 ] ||
		skip "the devices present, or the device event counter, changed during each of 50 offers"
done
around=
present=$(printf '%s\n' "$before" | sed '1d;$d')
[ "$all" = "$present" ] ||
	fail "offered: $(echo $all); the devices lsblk showed then: $(echo $present)"
if [ -n "$loop" ]; then
	printf '%s\n' "$all" | grep -qx "$loop" ||
		fail "$loop is attached but not offered: $all"
	for dev in $(offered imgspill disk.img.gz "${loop%?}"); do
		case $dev in
		"${loop%?}"*) ;;
		*) fail "$dev offered for ${loop%?}" ;;
		esac
	done
	if [ -e "/sys/block/${loop#/dev/}/${loop#/dev/}p1/partition" ]; then
		printf '%s\n' "$all" | grep -qx "${loop}p1" ||
			fail "${loop}p1 is present but not offered: $all"
		echo "the loop device's partition is present: ${loop}p1 offered"
	else
		echo "the loop device's partition could not be added: no partition to offer"
	fi
fi
echo "completes the image and a target outside /dev as files, and a target in /dev as the disks and partitions present: $(echo $all)"
