# i386 (zlib1g-dev:i386, libgtest-dev:i386, ...): the machine runs the
# result itself.
set(IMGSPILL_DEBIAN_ARCH i386)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
