#!/bin/sh
# The build of the tool alone (CONTRIBUTING.md): with the tests turned off,
# the tool configures and builds with CMake, a C++17 compiler, the four
# decoders' libraries (zlib, liblzma, libzstd, libbz2) and libarchive
# alone. GoogleTest and pkg-config (and so libfuse) are hidden from CMake, as
# on a machine without them, and so is libzstd's CMake configuration, as on
# Debian 11, which has none; the tool built that way writes the sample image.
# Usage: minimal_build_test.sh SOURCE_DIR CXX_COMPILER
set -eu
. "$(dirname -- "$0")/lib.sh"
source=$1
cxx=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake -S "$source" -B "$work/build" -DIMGSPILL_TESTS=OFF \
    -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_zstd=ON >"$work/configure.log" 2>&1 ||
	fail "configuring with -DIMGSPILL_TESTS=OFF and no GoogleTest failed:
$(tail -n 20 "$work/configure.log")"
cmake --build "$work/build" -j2 --target imgspill sample >"$work/build.log" 2>&1 ||
	fail "building the tool alone failed:
$(tail -n 20 "$work/build.log")"
out=$(run_tool "$work/build/imgspill" "$work/build/sample.img.gz" "$work/sample.img")
[ "$out" = "$(expected_progress 3)" ] || fail "the minimal build printed: $out"
# Teeth: the same configure with the tests left on stops for want of
# GoogleTest, which is why the minimal route turns them off.
if cmake -S "$source" -B "$work/with-tests" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >/dev/null 2>&1; then
	fail "configuring with the tests on and GoogleTest hidden did not stop: the check hides nothing"
fi
echo "builds and runs with -DIMGSPILL_TESTS=OFF and no GoogleTest, pkg-config, libfuse or libzstd CMake configuration"
