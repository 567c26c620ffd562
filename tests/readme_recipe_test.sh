#!/bin/sh
# Runs the README's recipes as written, in bash, as a user pastes them (each
# that holds a pipe begins with set -o pipefail, which dash does not know),
# all but the first on a loop device.
# The checksum recipe, on an image and its published checksum: it must say
# the image is OK, and fail once one byte of the image is changed.
# The unmounting recipe, on a card of two partitions with the first mounted
# twice and the second not mounted: it must end with status 0, say nothing
# on standard error, and leave nothing of the card mounted, so that the tool
# then writes the card.
# The verification recipe, on a card that the tool has written, for a gzip
# and an xz image (and zstd and bzip2 where they are installed), with sudo
# and without it, as root: it must say "identical"; with one byte of the
# image changed on the device, with the image missing, and with an image of
# another form than the one named, it must not.
# The archive recipe, on a card that the tool has written from a zip (read
# back by unzip -p, with sudo and without it), a tar inside xz and a 7z (by
# bsdtar -xOf), each where its tools are installed: it must say
# "identical"; with one byte changed on the device, with the archive
# missing or cut, and with a name the archive does not hold, it must not.
# The inner image recipe, on a zip that holds an xz image: its pipe writes
# the image onto the card, and its verification says "identical", with sudo
# and without it; with one byte changed on the device, with the zip missing
# or cut, and with a name the zip does not hold, it must not; the archive
# recipe, which compares the bytes stored, must not call that card
# identical either.
# The split recipe: each of its lines, on the parts of a split 7z, of a
# split zip and of a two-volume tar, writes the image onto the card.
# Usage: readme_recipe_test.sh README TOOL SAMPLE_GZ
set -eu
. "$(dirname -- "$0")/lib.sh"
readme=$1
tool=$2
sample=$3
skip_unless_root "loop devices need root"
skip_without bash losetup lsblk partx mkfs.ext4 xz flock
hold_device_lock

# The first sh block after the marker line that names the recipe.
block() {
	awk -v marker="<!-- the $1 recipe" 'index($0, marker) == 1 { found = 1; next }
	found && /^```sh$/ { inside = 1; next }
	inside && /^```$/ { exit }
	inside { print }' "$readme"
}
unmounting=$(block unmounting)
[ -n "$unmounting" ] || fail "no unmounting recipe found in $readme"
recipe=$(block verification)
[ -n "$recipe" ] || fail "no verification recipe found in $readme"
checksum=$(block checksum)
[ -n "$checksum" ] || fail "no checksum recipe found in $readme"
archive=$(block archive)
[ -n "$archive" ] || fail "no archive recipe found in $readme"
inner=$(block "inner image")
[ -n "$inner" ] || fail "no inner image recipe found in $readme"
split=$(block split)
[ -n "$split" ] || fail "no split recipe found in $readme"
# Each recipe with a pipe sets pipefail first, so that a pipe fails with
# its producer.
for name in unmounting verification archive "inner image" split; do
	[ "$(block "$name" | sed -n 1p)" = "set -o pipefail" ] ||
		fail "the $name recipe does not begin with set -o pipefail"
done
# The recipe's next line names the image and its form: gzip's, or another.
first='img=disk.img.xz z=xz'
case $(printf '%s\n' "$recipe" | sed -n 2p) in
"$first"*) ;;
*) fail "the verification recipe's second line does not begin with $first" ;;
esac
# The archive recipe's next line names the archive, the image in it and
# the program that reads it back; the rest is run as written.
archive_first="img=disk.zip name=disk.img x='unzip -p'"
case $(printf '%s\n' "$archive" | sed -n 2p) in
"$archive_first"*) ;;
*) fail "the archive recipe's second line does not begin with $archive_first" ;;
esac
archive_rest=$(printf '%s\n' "$archive" | sed 1,2d)
# The inner image recipe: the pipe that writes, then the verification,
# from the line that names the archive on.
inner_write=$(printf '%s\n' "$inner" | sed '/^img=/,$d')
inner_verify=$(printf '%s\n' "$inner" | sed -n '1p; /^img=/,$p')
inner_first="img=disk.zip name=disk.img.xz x='unzip -p' z=xz"
[ "$(printf '%s\n' "$inner_verify" | sed -n 2p)" = "$inner_first" ] ||
	fail "the inner image recipe's verification does not begin with $inner_first"

work=$(mktemp -d)
device=
made_nodes=
cleanup() {
	for dir in "$work"/mnt*; do
		! mountpoint -q "$dir" 2>/dev/null || umount "$dir"
	done
	[ -z "$made_nodes" ] || rm -f $made_nodes
	[ -z "$device" ] || { partx -d "$device" 2>/dev/null || true; losetup -d "$device"; }
	rm -rf "$work"
}
trap cleanup EXIT

# Changes the byte at OFFSET of FILE (a file or the device) to its bits
# inverted: writing a fixed byte would change nothing, one time in 256,
# where the random bytes held that byte already.
change_byte() {
	was=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
	[ -n "$was" ] || fail "no byte at $2 of $1"
	printf "\\$(printf %03o $((was ^ 255)))" |
		dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# The checksum recipe, in a directory that holds the image named in it and
# its checksum as sha256sum prints it: status 0 and "NAME: OK"; then, with
# one byte of the image changed, another status and no "OK".
if command -v sha256sum >/dev/null 2>&1; then
	named=$(printf '%s\n' "$checksum" | sed -n 's/^sha256sum -c \([^ ]*\)\.sha256$/\1/p')
	[ -n "$named" ] || fail "the checksum recipe is not sha256sum -c NAME.sha256: $checksum"
	mkdir "$work/download"
	head -c 100000 /dev/urandom | xz -c >"$work/download/$named"
	(cd "$work/download" && sha256sum "$named" >"$named.sha256")
	status=0
	out=$(cd "$work/download" && sh -c "$checksum" 2>&1) || status=$?
	[ "$status" -eq 0 ] && [ "$out" = "$named: OK" ] ||
		fail "the checksum recipe on a good image: status $status, $out"
	change_byte "$work/download/$named" 500
	status=0
	out=$(cd "$work/download" && sh -c "$checksum" 2>&1) || status=$?
	[ "$status" -ne 0 ] || fail "the checksum recipe passes a changed image: $out"
	case $out in
	*": OK"*) fail "the checksum recipe calls a changed image OK: $out" ;;
	esac
else
	echo "sha256sum is not installed: the checksum recipe is not checked"
fi

# A 40 MiB card: a partition table of two partitions of 8 MiB from 1 MiB on,
# random bytes elsewhere.
head -c $((40 * 1024 * 1024)) /dev/urandom >"$work/card"
le32() { printf "\\$(printf %03o $(($1 & 255)))\\$(printf %03o $(($1 >> 8 & 255)))\\$(printf %03o $(($1 >> 16 & 255)))\\$(printf %03o $(($1 >> 24 & 255)))"; }
entry() { printf '\0\0\0\0\203\0\0\0'; le32 "$1"; le32 16384; }
{ head -c 446 /dev/zero; entry 2048; entry 18432; head -c 32 /dev/zero; printf '\125\252'; } |
	dd of="$work/card" conv=notrunc status=none
device=$(losetup --find --show "$work/card")
# Added by hand, as not every kernel reads partition tables, and their nodes
# made by hand where no devtmpfs or udev does.
partx --add "$device" 2>/dev/null || fail "cannot add the partitions of $device"
for part in "${device}p1" "${device}p2"; do
	[ ! -e "$part" ] || continue
	mknod "$part" b $(tr : ' ' <"/sys/class/block/${part#/dev/}/dev")
	made_nodes="$made_nodes $part"
done
mkfs.ext4 -q "${device}p1"
mkdir "$work/mnt1" "$work/mnt2"
mount "${device}p1" "$work/mnt1"
mount "${device}p1" "$work/mnt2"

# The recipes name /dev/sdb, and disk.img.* in the working directory (the
# second argument, $work if not given), and run imgspill as a command, the
# tool under test (found on PATH: sudo is taken out where it runs it).
PATH=$(cd "$(dirname -- "$tool")" && pwd):$PATH
export PATH
run() {
	script=$(printf '%s\n' "$1" | sed "s|/dev/sdb|$device|g")
	# What the recipe prints on standard output decides; sudo may warn on
	# standard error (about the host name, say), which is shown.
	(cd "${2:-$work}" && run_tool bash -c "$script") 2>"$work/stderr" || true
	cat "$work/stderr" >&2
}

# Unmounting, without sudo (a root shell): status 0, not a word on
# standard error, nothing of the card mounted; then the card can be written.
script=$(printf '%s\n' "$unmounting" | sed "s|/dev/sdb|$device|g; s/sudo //g")
status=0
(cd "$work" && bash -ec "$script") >/dev/null 2>"$work/stderr" || status=$?
[ "$status" -eq 0 ] || fail "the unmounting recipe ended with status $status: $(cat "$work/stderr")"
[ ! -s "$work/stderr" ] || fail "the unmounting recipe said: $(cat "$work/stderr")"
! grep -q "^${device}p" /proc/mounts || fail "the unmounting recipe left mounted: $(grep "^${device}p" /proc/mounts)"
run_tool "$tool" "$sample" "$device" >/dev/null ||
	fail "the tool could not write $device after the unmounting recipe"

# Verification of the gzip image the card now holds, with and without sudo.
cp "$sample" "$work/disk.img.gz"
as_gzip=$(printf '%s\n' "$recipe" | sed "2s/^$first/img=disk.img.gz z=gzip/")
without_sudo=$(printf '%s\n' "$as_gzip" | sed 's/sudo //g')
for variant in with without; do
	if [ "$variant" = with ]; then
		command -v sudo >/dev/null 2>&1 || { echo "sudo is not installed; run without it only"; continue; }
		script=$as_gzip
	else
		script=$without_sudo
	fi
	out=$(run "$script")
	[ "$out" = identical ] || fail "recipe $variant sudo said: $out"
done

# Teeth: one byte of the image changed on the device.
change_byte "$device" 12345
out=$(run "$without_sudo")
case $out in
*identical*) fail "recipe calls a changed device identical" ;;
esac

# The image missing: the recipe is run where there is no disk.img.gz.
mkdir "$work/no-image"
out=$(run "$without_sudo" "$work/no-image")
case $out in
*identical*) fail "recipe calls a device identical to a missing image" ;;
esac

# The other forms, as written in the recipe for xz: a small image of each,
# written by the tool, then checked.
head -c $((3 * 1024 * 1024)) /dev/urandom >"$work/disk.img"
for form in xz:xz zstd:zst bzip2:bz2; do
	z=${form%:*}
	suffix=${form#*:}
	command -v "$z" >/dev/null 2>&1 || { echo "$z is not installed: its form is not checked"; continue; }
	"$z" -c "$work/disk.img" >"$work/disk.img.$suffix"
	run_tool "$tool" "$work/disk.img.$suffix" "$device" >/dev/null ||
		fail "the tool could not write $device from disk.img.$suffix"
	script=$(printf '%s\n' "$recipe" | sed "2s/^$first/img=disk.img.$suffix z=$z/; s/sudo //g")
	out=$(run "$script")
	[ "$out" = identical ] || fail "recipe for $z said: $out"
done

# Teeth: an image of another form than the one named (the xz image, named
# as gzip), which the tool has written decoded.
cp "$work/disk.img.xz" "$work/other.gz"
out=$(run "$(printf '%s\n' "$without_sudo" | sed '2s/disk.img.gz/other.gz/')")
case $out in
*identical*) fail "recipe calls a device identical to an image of another form than the one named" ;;
esac
# The archive recipe for ARCHIVE, NAME inside it and the program X that reads
# it back, with sudo taken out unless the fourth argument is "sudo"; run in
# DIR ($work if not given, the fifth argument).
archive_recipe() {
	script=$(printf 'set -o pipefail\n%s\n%s\n' "img=$1 name=$2 x='$3'" "$archive_rest")
	[ "${4:-}" = sudo ] || script=$(printf '%s\n' "$script" | sed 's/sudo //g')
	run "$script" "${5:-$work}"
}
mkdir "$work/archived"
cp "$work/disk.img" "$work/archived/disk.img"
printf 'Write disk.img onto a card.\n' >"$work/archived/README.txt"
checked=
for kind in zip tar.xz 7z; do
	case $kind in
	zip) tools="zip unzip" x='unzip -p' ;;
	tar.xz) tools="tar xz bsdtar" x='bsdtar -xOf' ;;
	7z) tools="7z bsdtar" x='bsdtar -xOf' ;;
	esac
	missing=
	for t in $tools; do
		command -v "$t" >/dev/null 2>&1 || missing="$missing $t"
	done
	[ -z "$missing" ] || { echo "not installed:$missing: the archive recipe is not checked on a $kind"; continue; }
	case $kind in
	zip) (cd "$work/archived" && zip -q -X ../disk.zip disk.img README.txt) ;;
	tar.xz) (cd "$work/archived" && tar -cf - disk.img README.txt) | xz -c >"$work/disk.tar.xz" ;;
	7z) (cd "$work/archived" && 7z a -bd -bso0 ../disk.7z disk.img README.txt) ;;
	esac
	run_tool "$tool" "$work/disk.$kind" "$device" >/dev/null ||
		fail "the tool could not write $device from disk.$kind"
	out=$(archive_recipe "disk.$kind" disk.img "$x")
	[ "$out" = identical ] || fail "the archive recipe for a $kind said: $out"
	if [ "$kind" = zip ] && command -v sudo >/dev/null 2>&1; then
		out=$(archive_recipe disk.zip disk.img "$x" sudo)
		[ "$out" = identical ] || fail "the archive recipe for a zip, with sudo, said: $out"
	fi
	# Teeth: a name the archive does not hold, the archive cut in half
	# (what it gives before the cut matches the card), the archive
	# missing, one byte changed on the device.
	out=$(archive_recipe "disk.$kind" other.img "$x")
	case $out in *identical*) fail "the archive recipe calls a name that a $kind does not hold identical" ;; esac
	head -c $(($(stat -c %s "$work/disk.$kind") / 2)) "$work/disk.$kind" >"$work/cut.$kind"
	out=$(archive_recipe "cut.$kind" disk.img "$x")
	case $out in *identical*) fail "the archive recipe calls a cut $kind identical" ;; esac
	out=$(archive_recipe "disk.$kind" disk.img "$x" "" "$work/no-image")
	case $out in *identical*) fail "the archive recipe calls a missing $kind identical" ;; esac
	change_byte "$device" 12345
	out=$(archive_recipe "disk.$kind" disk.img "$x")
	case $out in *identical*) fail "the archive recipe calls a changed device identical to a $kind" ;; esac
	checked="$checked $kind"
done
archives=
if [ -n "$checked" ]; then
	archives=", and its archive recipe does so for:$checked"
fi

# The inner image recipe, on a zip of an xz image beside a note. The pipe
# writes the card (which held other bytes at the image's place).
inner_checked=
if command -v zip >/dev/null 2>&1 && command -v unzip >/dev/null 2>&1; then
	mkdir "$work/inner"
	xz -c "$work/disk.img" >"$work/inner/disk.img.xz"
	cp "$work/archived/README.txt" "$work/inner/README.txt"
	(cd "$work/inner" && zip -q -X ../inner.zip disk.img.xz README.txt)
	head -c $((4 * 1024 * 1024)) /dev/urandom | dd of="$device" conv=notrunc status=none
	mkdir "$work/inner-run"
	cp "$work/inner.zip" "$work/inner-run/disk.zip"
	script=$(printf '%s\n' "$inner_write" | sed 's/sudo //g')
	run "$script" "$work/inner-run" >/dev/null
	head -c "$(stat -c %s "$work/disk.img")" "$device" | cmp -s - "$work/disk.img" ||
		fail "the inner image recipe's pipe did not write the image onto the card"
	for variant in with without; do
		if [ "$variant" = with ]; then
			command -v sudo >/dev/null 2>&1 || continue
			script=$inner_verify
		else
			script=$(printf '%s\n' "$inner_verify" | sed 's/sudo //g')
		fi
		out=$(run "$script" "$work/inner-run")
		[ "$out" = identical ] || fail "the inner image recipe's verification $variant sudo said: $out"
	done
	inner_without=$(printf '%s\n' "$inner_verify" | sed 's/sudo //g')
	# Teeth: the archive recipe, which compares the xz bytes stored, does
	# not call this card identical, which is why the inner recipe is.
	out=$(archive_recipe disk.zip disk.img.xz 'unzip -p' "" "$work/inner-run")
	case $out in *identical*) fail "the archive recipe calls a card identical to an xz image's compressed bytes" ;; esac
	# Teeth: a name the zip does not hold, the zip cut in half, the zip
	# missing, one byte changed on the device.
	out=$(run "$(printf '%s\n' "$inner_without" | sed 's/name=disk.img.xz/name=other.img.xz/')" "$work/inner-run")
	case $out in *identical*) fail "the inner image recipe calls a name that the zip does not hold identical" ;; esac
	head -c $(($(stat -c %s "$work/inner.zip") / 2)) "$work/inner.zip" >"$work/inner-run/cut.zip"
	out=$(run "$(printf '%s\n' "$inner_without" | sed 's/img=disk.zip/img=cut.zip/')" "$work/inner-run")
	case $out in *identical*) fail "the inner image recipe calls a cut zip identical" ;; esac
	out=$(run "$inner_without" "$work/no-image")
	case $out in *identical*) fail "the inner image recipe calls a missing zip identical" ;; esac
	change_byte "$device" 12345
	out=$(run "$inner_without" "$work/inner-run")
	case $out in *identical*) fail "the inner image recipe calls a changed device identical" ;; esac
	inner_checked="; its inner image recipe writes and verifies an xz image inside a zip"
else
	echo "zip or unzip is not installed: the inner image recipe is not checked"
fi

# The split recipe, line by line (each after set -o pipefail), on the parts
# of a split 7z, a split zip and a two-volume tar of disk.img: each line
# writes the image onto the card, which held other bytes there before.
split_checked=
mkdir "$work/split"
cp "$work/disk.img" "$work/split/disk.img"
(cd "$work/split" &&
	{ ! command -v 7z >/dev/null 2>&1 || 7z a -bd -bso0 -v1m disk.7z disk.img; } &&
	{ ! command -v zip >/dev/null 2>&1 || zip -q -s 1m sp.zip disk.img; } &&
	tar -c -M -L 2048 -f v1.tar -f v2.tar disk.img </dev/null) ||
	fail "cannot make the split archives"
rm "$work/split/disk.img"
printf '%s\n' "$split" | sed 1d >"$work/split.lines"
while IFS= read -r line; do
	case $line in
	cat\ disk.7z.*) needs=7z what=7z ;;
	7z\ *sp.zip*) needs=7z what=zip; command -v zip >/dev/null 2>&1 || needs=zip ;;
	tar\ *) needs=tar what=tar ;;
	*) fail "the split recipe has a line this test does not know: $line" ;;
	esac
	command -v "$needs" >/dev/null 2>&1 || { echo "$needs is not installed: the split recipe's $what line is not checked"; continue; }
	head -c $((4 * 1024 * 1024)) /dev/urandom | dd of="$device" conv=notrunc status=none
	run "$(printf 'set -o pipefail\n%s\n' "$line" | sed 's/sudo //g')" "$work/split" >/dev/null
	head -c "$(stat -c %s "$work/disk.img")" "$device" | cmp -s - "$work/disk.img" ||
		fail "the split recipe's line did not write the image: $line"
	split_checked="$split_checked $what"
done <"$work/split.lines"
[ -z "$split_checked" ] || split_checked="; its split recipe joins and writes:$split_checked"

echo "the README's checksum recipe tells a changed download; its unmounting recipe unmounts the card alone; its verification recipe tells a written card from a changed one, for every decoded form$archives$inner_checked$split_checked"
