#!/bin/sh
# The source archive holds exactly the files of the checkout, in one folder
# imgspill-VERSION, and nothing that a build leaves in the tree. The
# tracked files are copied into a scratch tree, build output is made there
# (a configured build directory, another one with objects and a package,
# the benchmark's work folder, a .git file as in a worktree), and the
# archive made from that tree is compared with `git ls-files`.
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

git -C "$src" ls-files | sort >"$work/tracked"
tree=$work/tree
mkdir "$tree"
(cd "$src" && git ls-files -z | xargs -0 tar -cf -) | tar -xf - -C "$tree"
cmake -S "$tree" -B "$tree/build" -DIMGSPILL_TESTS=OFF >"$work/configure.log" 2>&1 ||
	{ cat "$work/configure.log"; fail "the copied tree does not configure"; }
mkdir -p "$tree/build-other/CMakeFiles" "$tree/bench/work"
echo object >"$tree/build-other/CMakeFiles/main.cpp.o"
echo package >"$tree/build-other/imgspill_${version}_amd64.deb"
echo image >"$tree/bench/work/image.gz"
echo "gitdir: elsewhere" >"$tree/.git"

(cd "$tree/build" && cpack --config CPackSourceConfig.cmake -B "$work/out") >"$work/cpack.log" 2>&1 ||
	{ cat "$work/cpack.log"; fail "cpack failed"; }
if grep -q 'Warning' "$work/cpack.log"; then
	cat "$work/cpack.log"
	fail "cpack warns about its source configuration"
fi
made=$(cd "$work/out" && find . -maxdepth 1 -type f | sort)
[ "$made" = "./imgspill-$version.tar.gz" ] || fail "cpack made, besides its work folder:
$made"
tar -tzf "$work/out/imgspill-$version.tar.gz" >"$work/listing"
tops=$(cut -d/ -f1 "$work/listing" | sort -u)
[ "$tops" = "imgspill-$version" ] || fail "top-level entries are:
$tops"
grep -v '/$' "$work/listing" | sed "s|^imgspill-$version/||" | sort >"$work/packed"
if ! cmp -s "$work/tracked" "$work/packed"; then
	echo "< tracked only, > packed only:"
	diff "$work/tracked" "$work/packed" || true
	fail "the archive's files are not the tracked files"
fi
echo "imgspill-$version.tar.gz holds the $(wc -l <"$work/packed") tracked files and nothing else"
