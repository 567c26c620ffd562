# arm64 (zlib1g-dev:arm64, libgtest-dev:arm64, ...): the tests run under
# qemu-user.
set(IMGSPILL_DEBIAN_ARCH arm64)
set(cross_prefix aarch64-linux-gnu)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
