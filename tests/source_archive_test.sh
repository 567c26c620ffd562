#!/bin/sh
# The source archive, made as a release is made,
#	git archive --prefix=imgspill-VERSION/ -o imgspill-VERSION.tar.gz HEAD
# holds exactly the files of the commit in one folder imgspill-VERSION, and
# nothing else that lies in the tree: a clone of the checkout gets build
# output (a configured build directory, another one with objects and a
# package, the benchmark's work folder, the package build's directories and
# an untracked file in debian/), the archive is made there and its list is
# compared with git's list of the commit's files. VERSION is the changelog's.
# Usage: source_archive_test.sh SOURCE_DIR VERSION
set -eu
. "$(dirname -- "$0")/lib.sh"
src=$1
version=$2
# The sources must be the top of a checkout: an unpacked archive that lies
# inside another checkout has no tracked files of its own.
top=
if command -v git >/dev/null 2>&1; then
	top=$(git -C "$src" rev-parse --show-toplevel 2>/dev/null) || top=
fi
if [ -z "$top" ] || [ "$(cd "$top" && pwd -P)" != "$(cd "$src" && pwd -P)" ]; then
	skip "the sources are not a git checkout (or git is not installed): no list of tracked files to compare with"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tree=$work/tree
git clone --quiet --shared "$src" "$tree"
git -C "$tree" ls-tree -r --name-only HEAD | sort >"$work/tracked"
head -n 1 "$tree/debian/changelog" | grep -q "^imgspill ($version) " ||
	fail "the changelog's last entry is not $version: $(head -n 1 "$tree/debian/changelog")"
cmake -S "$tree" -B "$tree/build" -DIMGSPILL_TESTS=OFF >"$work/configure.log" 2>&1 ||
	{ cat "$work/configure.log"; fail "the clone does not configure"; }
mkdir -p "$tree/build-other/CMakeFiles" "$tree/bench/work" "$tree/build-deb" "$tree/debian/imgspill"
echo object >"$tree/build-other/CMakeFiles/main.cpp.o"
echo package >"$tree/build-other/imgspill_${version}_amd64.deb"
echo image >"$tree/bench/work/image.gz"
echo object >"$tree/build-deb/main.cpp.o"
echo binary >"$tree/debian/imgspill/imgspill"
echo imgspill >"$tree/debian/files"

(cd "$tree" && git archive --prefix="imgspill-$version/" -o "$work/imgspill-$version.tar.gz" HEAD) ||
	fail "git archive failed"
tar -tzf "$work/imgspill-$version.tar.gz" >"$work/listing"
tops=$(cut -d/ -f1 "$work/listing" | sort -u)
[ "$tops" = "imgspill-$version" ] || fail "top-level entries are:
$tops"
grep -v '/$' "$work/listing" | sed "s|^imgspill-$version/||" | sort >"$work/packed"
if ! cmp -s "$work/tracked" "$work/packed"; then
	echo "< tracked only, > packed only:"
	diff "$work/tracked" "$work/packed" || true
	fail "the archive's files are not the tracked files"
fi
# The scripts that the build runs keep their modes.
for script in debian/rules tests/check; do
	tar -tvzf "$work/imgspill-$version.tar.gz" "imgspill-$version/$script" | grep -q '^-rwx' ||
		fail "$script is not executable in the archive"
done
echo "imgspill-$version.tar.gz holds the $(wc -l <"$work/packed") tracked files and nothing else"
