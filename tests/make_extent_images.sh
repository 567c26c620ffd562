#!/bin/sh
# make_extent_images.sh DIR: the images of extent_test.cpp, each as
# DIR/NAME.img (a link, for the images Debian ships) with DIR/NAME.cuts: the
# image's extent in bytes, by the makers' own tools (sfdisk, unsquashfs, the
# file's size), and where the middle of its last partition or of its file
# system lies. An image that cannot be made gets DIR/NAME.missing instead,
# saying why. Partitions of 1 to 4 MiB, so that the whole table costs seconds.
set -u
dir=$1
cd "$dir" || exit 1
rm -rf work ./*.img ./*.cuts ./*.missing
mkdir work

missing() {  # NAME WHY
	echo "$2" > "$1.missing"
}

# finish NAME HOW [LAST_START]: writes NAME.cuts. HOW is "size" (the image
# ends at its extent), "table" (the end of its last partition, by sfdisk)
# or "squashfs" (the bytes unsquashfs says it uses). The middle lies
# between LAST_START (in bytes; by default the start of the partition that
# ends last, or 0 without a table) and the extent, on a sector.
finish() {
	name=$1
	how=$2
	ends=$(sfdisk -J "$name.img" 2>/dev/null | python3 -c '
import json, sys
try:
    table = json.load(sys.stdin)["partitiontable"]
except ValueError:
    print(0, 0)
    sys.exit()
unit = table.get("sectorsize", 512)
last = max(table.get("partitions", []), default=None,
           key=lambda p: p["start"] + p["size"])
print(0, 0) if last is None else print(last["start"] * unit,
                                       (last["start"] + last["size"]) * unit)')
	set -- "$@" $ends
	# $3 is a LAST_START given, else sfdisk's; then sfdisk's start and end.
	if [ $# -eq 5 ]; then start=$3; table_end=$5; else start=$3; table_end=$4; fi
	case $how in
	size) extent=$(stat -L -c %s "$name.img") ;;
	table) extent=$table_end ;;
	squashfs) extent=$(unsquashfs -s "$name.img" |
		sed -n 's/^Filesystem size \([0-9]*\) bytes.*/\1/p') ;;
	esac
	echo "$extent $(( (start + extent) / 2 / 512 * 512 ))" > "$name.cuts"
}

has() {
	command -v "$1" >/dev/null 2>&1
}

# The images Debian ships, as they are.
shipped() {  # NAME FILE PACKAGE HOW
	if [ -e "$2" ]; then
		ln -s "$2" "$1.img" && finish "$1" "$4"
	elif dpkg-query -W -f='${db:Status-Abbrev}' "$3" 2>/dev/null | grep -q '^ii'; then
		# memtest86+ ships ISO images from version 6 (Debian 12) on.
		missing "$1" "$2 not found: this release's $3 does not ship it"
	else
		missing "$1" "$2 not found: install $3"
	fi
}
shipped grub_rescue_cdrom /usr/lib/grub-rescue/grub-rescue-cdrom.iso grub-rescue-pc size
shipped grub_rescue_floppy /usr/lib/grub-rescue/grub-rescue-floppy.img grub-rescue-pc size
shipped grub_rescue_usb /usr/lib/grub-rescue/grub-rescue-usb.img grub-rescue-pc size
shipped ipxe_iso /usr/lib/ipxe/ipxe.iso ipxe size
# The memtest86+ images hold space after their last partition.
shipped memtest86_x64_iso /usr/lib/memtest86+/memtest86+x64.iso memtest86+ table
shipped memtest86_ia32_iso /usr/lib/memtest86+/memtest86+ia32.iso memtest86+ table

# Tables: the last partition fills the image (MBR), a GPT's backup header is
# its last sector, or space is left after the last partition.
truncate -s 6M sfdisk_mbr.img &&
	printf 'label: dos\n,2M\n,\n' | sfdisk -q sfdisk_mbr.img &&
	finish sfdisk_mbr size
truncate -s 6M sfdisk_gpt.img &&
	printf 'label: gpt\n,2M\n,2M\n' | sfdisk -q sfdisk_gpt.img &&
	finish sfdisk_gpt size
if has sgdisk; then
	truncate -s 6M sgdisk_gpt.img &&
		sgdisk -o -n 1:0:+2M -n 2:0:0 sgdisk_gpt.img >/dev/null &&
		finish sgdisk_gpt size
else
	missing sgdisk_gpt "sgdisk not found: install gdisk"
fi
if has parted; then
	truncate -s 6M parted_gpt.img &&
		parted -s parted_gpt.img mklabel gpt mkpart a 1MiB 3MiB \
		    mkpart b 3MiB 5MiB 2>/dev/null && finish parted_gpt size
	truncate -s 6M parted_mbr_space_after.img &&
		parted -s parted_mbr_space_after.img mklabel msdos \
		    mkpart primary 1MiB 3MiB mkpart primary 3MiB 4MiB 2>/dev/null &&
		finish parted_mbr_space_after table
else
	missing parted_gpt "parted not found: install parted"
	missing parted_mbr_space_after "parted not found: install parted"
fi
# A GPT in 4096-byte sectors: the second partition, from 3 MiB, fills it.
if has fdisk; then
	truncate -s 6M fdisk_gpt_4096.img &&
		printf 'g\nn\n\n\n+2M\nn\n\n\n\nw\n' |
		fdisk -b 4096 fdisk_gpt_4096.img >/dev/null 2>&1 &&
		finish fdisk_gpt_4096 size 3145728
else
	missing fdisk_gpt_4096 "fdisk not found: install fdisk"
fi
if has genimage; then
	mkdir -p work/genimage/input work/genimage/root
	head -c 1M /dev/zero > work/genimage/input/a.bin
	head -c 2M /dev/zero > work/genimage/input/b.bin
	cat > work/genimage/genimage.cfg <<'EOF'
image genimage_gpt.img {
	hdimage {
		partition-table-type = "gpt"
	}
	partition a {
		image = "a.bin"
		offset = 1M
	}
	partition b {
		image = "b.bin"
	}
}
EOF
	(cd work/genimage && genimage --config genimage.cfg --rootpath root \
	    --tmppath tmp --inputpath input --outputpath out >/dev/null 2>&1) &&
		mv work/genimage/out/genimage_gpt.img . && finish genimage_gpt size
else
	missing genimage_gpt "genimage not found: install genimage (Debian 12 on)"
fi

# A bare ISO 9660 volume, and bare file systems.
mkdir -p work/files
head -c 1500000 /dev/urandom > work/files/data
if has xorriso; then
	xorriso -as mkisofs -quiet -o xorriso_iso.img work/files 2>/dev/null &&
		finish xorriso_iso size
else
	missing xorriso_iso "xorriso not found: install xorriso"
fi
truncate -s 4M mkfs_ext4.img &&
	mkfs.ext4 -q -d work/files mkfs_ext4.img && finish mkfs_ext4 size
if has mkfs.vfat; then
	truncate -s 4M mkfs_vfat.img && mkfs.vfat mkfs_vfat.img >/dev/null &&
		finish mkfs_vfat size
	truncate -s 4M mkfs_vfat_fat16.img &&
		mkfs.vfat -F 16 -s 1 mkfs_vfat_fat16.img >/dev/null &&
		finish mkfs_vfat_fat16 size
	# FAT32 (its FAT's size in the 32-bit field alone) on the 64 KiB that
	# mkfs.vfat takes at least, with a warning of too few clusters.
	fat32=mkfs_vfat_fat32
	truncate -s 64K $fat32.img &&
		mkfs.vfat -F 32 -S 512 -s 1 $fat32.img >/dev/null 2>&1 &&
		finish $fat32 size
	# The same, with boot code that runs on to 0x1FD, as Windows' FAT32
	# boot code does: over the bytes where an MBR's entries would be, whose
	# status bytes are then none of an MBR's (the kernel's view; sfdisk
	# still lists four partitions of text, so the file system starts at 0).
	text='Remove disks or other media. Disk error. Press any key.'
	cp $fat32.img ${fat32}_boot_code_to_1fd.img &&
		printf '%-64.64s' "$text" | dd of=${fat32}_boot_code_to_1fd.img \
		    bs=1 seek=446 conv=notrunc 2>/dev/null &&
		finish ${fat32}_boot_code_to_1fd size 0
else
	missing mkfs_vfat "mkfs.vfat not found: install dosfstools"
	missing mkfs_vfat_fat16 "mkfs.vfat not found: install dosfstools"
	missing mkfs_vfat_fat32 "mkfs.vfat not found: install dosfstools"
	missing mkfs_vfat_fat32_boot_code_to_1fd \
	    "mkfs.vfat not found: install dosfstools"
fi
if has mksquashfs; then
	mksquashfs work/files mksquashfs.img -quiet -noappend >/dev/null &&
		finish mksquashfs squashfs
else
	missing mksquashfs "mksquashfs not found: install squashfs-tools"
fi
rm -rf work
touch stamp
