# 32-bit ARM with hardware floating point (Debian's armhf), run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(BKSORT_CROSS_TRIPLET arm-linux-gnueabihf)
set(BKSORT_CROSS_LOADER ld-linux-armhf.so.3)
set(BKSORT_CROSS_EMULATOR qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/../CrossToolchain.cmake)
