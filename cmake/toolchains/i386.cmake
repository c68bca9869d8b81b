# 32-bit x86 (Debian's i386): the kernel of an amd64 machine runs it natively.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(BKSORT_CROSS_TRIPLET i686-linux-gnu)
set(BKSORT_CROSS_LOADER ld-linux.so.2)
include(${CMAKE_CURRENT_LIST_DIR}/../CrossToolchain.cmake)
