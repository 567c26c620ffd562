# i386 (zlib1g-dev:i386, libgtest-dev:i386, ...): the machine runs the
# result itself.
set(IMGSPILL_DEBIAN_ARCH i386)
set(cross_prefix i686-linux-gnu)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
