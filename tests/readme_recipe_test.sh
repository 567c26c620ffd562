#!/bin/sh
# Runs the README's recipe for checking a written card, as written, on a loop
# device that the tool has written: once with sudo and once without, as root.
# It must say "identical"; with one byte of the image changed on the device,
# with the image missing, and with an image that is not gzip (an .img.xz
# written as it is), it must not: there gzip decodes nothing, and comparing
# nothing must not pass for a check.
# Usage: readme_recipe_test.sh README TOOL SAMPLE_GZ
set -eu
. "$(dirname -- "$0")/lib.sh"
readme=$1
tool=$2
sample=$3
skip_unless_root "loop devices need root"
skip_without losetup

# The first sh block after the marker line.
recipe=$(awk '/^<!-- the verification recipe/ { found = 1; next }
	found && /^```sh$/ { inside = 1; next }
	inside && /^```$/ { exit }
	inside { print }' "$readme")
[ -n "$recipe" ] || fail "no verification recipe found in $readme"

work=$(mktemp -d)
device=
cleanup() {
	[ -z "$device" ] || losetup -d "$device"
	rm -rf "$work"
}
trap cleanup EXIT
head -c $((40 * 1024 * 1024)) /dev/urandom >"$work/card"
device=$(losetup --find --show "$work/card")
run_tool "$tool" "$sample" "$device" >/dev/null ||
	fail "the tool could not write $device"
cp "$sample" "$work/disk.img.gz"

# The recipe names disk.img.gz in the working directory (the second
# argument, $work if not given) and /dev/sdb.
run() {
	script=$(printf '%s\n' "$1" | sed "s|/dev/sdb|$device|g")
	# What the recipe prints on standard output decides; sudo may warn on
	# standard error (about the host name, say), which is shown.
	(cd "${2:-$work}" && sh -c "$script") 2>"$work/stderr" || true
	cat "$work/stderr" >&2
}
without_sudo=$(printf '%s\n' "$recipe" | sed 's/sudo //g')
for variant in with without; do
	if [ "$variant" = with ]; then
		command -v sudo >/dev/null 2>&1 || { echo "sudo is not installed; run without it only"; continue; }
		script=$recipe
	else
		script=$without_sudo
	fi
	out=$(run "$script")
	[ "$out" = identical ] || fail "recipe $variant sudo said: $out"
done

# Teeth: one byte of the image changed on the device.
printf 'X' | dd of="$device" bs=1 seek=12345 conv=notrunc status=none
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

# An .img.xz, which the tool writes as it is, named as the recipe names it.
mkdir "$work/xz"
head -c $((3 * 1024 * 1024)) /dev/urandom >"$work/xz/disk.img"
if command -v xz >/dev/null 2>&1; then
	xz -c "$work/xz/disk.img" >"$work/xz/disk.img.gz"
else
	# The magic bytes of the xz format, then bytes that are not gzip.
	{ printf '\3757zXZ\0'; cat "$work/xz/disk.img"; } >"$work/xz/disk.img.gz"
fi
run_tool "$tool" "$work/xz/disk.img.gz" "$device" >/dev/null ||
	fail "the tool could not write $device"
out=$(run "$without_sudo" "$work/xz")
case $out in
*identical*) fail "recipe calls a device identical to an image that is not gzip" ;;
esac
echo "the README's recipe tells a written card from a changed one, and fails without a gzip image"
