# 64-bit big-endian IBM Z (Debian's s390x), run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(BKSORT_CROSS_TRIPLET s390x-linux-gnu)
set(BKSORT_CROSS_LOADER ld64.so.1)
set(BKSORT_CROSS_EMULATOR qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/../CrossToolchain.cmake)
