# arm64 (zlib1g-dev:arm64, libgtest-dev:arm64, ...): the tests run under
# qemu-user.
set(IMGSPILL_DEBIAN_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
