# Shared by the toolchain files beside it: a build for another Debian
# architecture with Debian's cross compiler and that architecture's
# libraries installed beside the machine's own (multiarch). The including
# file sets IMGSPILL_DEBIAN_ARCH, cross_prefix (the compiler's triplet),
# CMAKE_LIBRARY_ARCHITECTURE and CMAKE_SYSTEM_PROCESSOR, and
# CMAKE_CROSSCOMPILING_EMULATOR where the machine cannot run the result.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${cross_prefix}-gcc)
set(CMAKE_CXX_COMPILER ${cross_prefix}-g++)
# pkg-config looks only at the target's libraries.
set(ENV{PKG_CONFIG_LIBDIR}
  /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
