# armel (zlib1g-dev:armel, libgtest-dev:armel, ...): ARMv5 and up, soft
# float ABI, no Thumb-2. Its static binary (-DIMGSPILL_STATIC=ON) runs on
# every ARM board, the ARMv6 ones (Raspberry Pi 1 and Zero, arm1176) that
# Debian's armhf cannot serve included; the tests run under qemu-user on
# that processor. Where the :armel libraries cannot be installed beside the
# machine's own, make-root.sh fetches them into a directory given with
# -DIMGSPILL_CROSS_ROOT=DIR.
set(IMGSPILL_DEBIAN_ARCH armel)
set(IMGSPILL_EMULATOR_CPU arm1176)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
