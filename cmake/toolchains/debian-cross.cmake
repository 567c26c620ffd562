# Shared by the toolchain files beside it: a build for another Debian
# architecture with Debian's cross compiler and that architecture's
# libraries installed beside the machine's own (multiarch). The including
# file sets IMGSPILL_DEBIAN_ARCH; the rest follows from it.
#
#   Debian arch  compiler triplet       library directory      processor  emulator
set(debian_cross_i386  i686-linux-gnu        i386-linux-gnu         i686       "")
set(debian_cross_armel arm-linux-gnueabi     arm-linux-gnueabi      arm        qemu-arm)
set(debian_cross_armhf arm-linux-gnueabihf   arm-linux-gnueabihf    arm        qemu-arm)
set(debian_cross_arm64 aarch64-linux-gnu     aarch64-linux-gnu      aarch64    qemu-aarch64)
if(NOT DEFINED debian_cross_${IMGSPILL_DEBIAN_ARCH})
  message(FATAL_ERROR "no cross build is set up for ${IMGSPILL_DEBIAN_ARCH}")
endif()
list(GET debian_cross_${IMGSPILL_DEBIAN_ARCH} 0 cross_prefix)
list(GET debian_cross_${IMGSPILL_DEBIAN_ARCH} 1 CMAKE_LIBRARY_ARCHITECTURE)
list(GET debian_cross_${IMGSPILL_DEBIAN_ARCH} 2 CMAKE_SYSTEM_PROCESSOR)
list(GET debian_cross_${IMGSPILL_DEBIAN_ARCH} 3 emulator)
# The architecture's libraries unpacked into a directory of their own
# (make-root.sh), for where they cannot be installed beside the machine's.
# try_compile reads this file again, and is told the directory too.
set(IMGSPILL_CROSS_ROOT "" CACHE PATH
  "Directory with the target's libraries, made by cmake/toolchains/make-root.sh (empty: multiarch)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES IMGSPILL_CROSS_ROOT)
if(IMGSPILL_CROSS_ROOT)
  set(CMAKE_FIND_ROOT_PATH ${IMGSPILL_CROSS_ROOT})
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
endif()

# Where the machine cannot run the result itself, the tests run it under
# qemu-user: on the toolchain's processor where it names one, and with the
# program's libraries from the root above where there is one. Both are
# given in qemu's environment, which the programs under test pass on to
# the tool they start (qemu-user, registered with binfmt_misc, runs it).
if(emulator)
  set(emulator_environment "")
  if(IMGSPILL_CROSS_ROOT)
    list(APPEND emulator_environment QEMU_LD_PREFIX=${IMGSPILL_CROSS_ROOT})
  endif()
  if(IMGSPILL_EMULATOR_CPU)
    list(APPEND emulator_environment QEMU_CPU=${IMGSPILL_EMULATOR_CPU})
  endif()
  if(emulator_environment)
    set(CMAKE_CROSSCOMPILING_EMULATOR env ${emulator_environment} ${emulator})
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${emulator})
  endif()
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${cross_prefix}-gcc)
set(CMAKE_CXX_COMPILER ${cross_prefix}-g++)
# pkg-config looks only at the target's libraries.
set(ENV{PKG_CONFIG_LIBDIR}
  /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
