# armhf (zlib1g-dev:armhf, libgtest-dev:armhf, ...): the tests run under
# qemu-user.
set(IMGSPILL_DEBIAN_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
