#!/bin/sh
# Makes a root with another Debian architecture's libraries for a cross
# build, where they cannot be installed beside the machine's own: Debian's
# security archive builds no armel packages for Debian 12, so once the
# machine's libc6 or linux-libc-dev has a security update, libc6-dev:armel
# (and so zlib1g-dev:armel) is no longer installable. The packages are
# fetched with apt-get download and unpacked into DIR. apt finds them only
# once dpkg knows the architecture and apt has its package lists, so first,
# as root: dpkg --add-architecture ARCH && apt-get update (the script stops
# and says so where either is missing).
# The build links against the cross compiler's C library and DIR's zlib,
# liblzma, libzstd, libbz2, libarchive (with nettle, which its static
# archive needs) and GoogleTest (statically, for the static build); the
# tests run under qemu-user with DIR as the root of the program's
# libraries.
# Usage: make-root.sh ARCH DIR   (then configure with -DIMGSPILL_CROSS_ROOT=DIR)
set -eu
if [ $# -ne 2 ]; then
	echo "usage: make-root.sh ARCH DIR" >&2
	exit 2
fi
arch=$1
root=$2
if [ "$arch" != "$(dpkg --print-architecture)" ] &&
	! dpkg --print-foreign-architectures | grep -qx "$arch"; then
	echo "make-root.sh: dpkg does not know $arch; first, as root: dpkg --add-architecture $arch && apt-get update" >&2
	exit 1
fi
if ! apt-cache show "libc6:$arch" >/dev/null 2>&1; then
	echo "make-root.sh: apt has no package lists for $arch; first, as root: apt-get update" >&2
	exit 1
fi
packages="libc6 libgcc-s1 libstdc++6 zlib1g zlib1g-dev liblzma5 liblzma-dev libzstd1
libzstd-dev libbz2-1.0 libbz2-dev libarchive-dev nettle-dev libgtest-dev"
mkdir -p "$root"
root=$(cd "$root" && pwd)
debs=$(mktemp -d)
trap 'rm -rf "$debs"' EXIT
list=
for pkg in $packages; do
	list="$list $pkg:$arch"
done
# shellcheck disable=SC2086 # one word per package
(cd "$debs" && apt-get download $list) >"$debs/download.log" 2>&1 ||
	{ cat "$debs/download.log"; echo "apt-get download failed; is $arch added (dpkg --add-architecture $arch && apt-get update)?"; exit 1; }
for deb in "$debs"/*.deb; do
	dpkg-deb -x "$deb" "$root"
done
# Links that name an absolute path (libz.so -> /lib/.../libz.so.1.2.13) are
# made to point into the root.
find "$root" -type l | while read -r link; do
	target=$(readlink "$link")
	case $target in
	/*) ln -sfn "$root$target" "$link" ;;
	esac
done
echo "$arch libraries in $root:$(for deb in "$debs"/*.deb; do printf ' %s' "$(dpkg-deb -f "$deb" Package)"; done)"
