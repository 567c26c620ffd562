# armhf (zlib1g-dev:armhf, libgtest-dev:armhf, ...): the tests run under
# qemu-user.
set(IMGSPILL_DEBIAN_ARCH armhf)
set(cross_prefix arm-linux-gnueabihf)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
