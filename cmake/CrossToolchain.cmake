# Shared part of the toolchain files in cmake/toolchains/: Debian's cross compiler for the
# triplet ${BKSORT_CROSS_TRIPLET}, its libraries under /usr/<triplet>, and an emulator where the
# machine cannot run the target's code itself. The programs name the cross libraries' own
# dynamic linker and library directory, so they run in place, natively (i386) or under
# qemu-user, without a system image of the target.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${BKSORT_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${BKSORT_CROSS_TRIPLET}-g++)
set(cross_root /usr/${BKSORT_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${cross_root})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Link options, not linker flags: flags in CMAKE_EXE_LINKER_FLAGS would count as the builder's
# own and switch off the hardening of cmake/BuildFlags.cmake. An RPATH rather than a RUNPATH,
# which would not hold for the libraries' own dependencies (libstdc++'s libm).
add_link_options(LINKER:--dynamic-linker=${cross_root}/lib/${BKSORT_CROSS_LOADER}
                 LINKER:-rpath,${cross_root}/lib LINKER:--disable-new-dtags)
if(BKSORT_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BKSORT_CROSS_EMULATOR})
endif()
# No GoogleTest package for the target: the tests are built from Debian's sources of it.
set(BKSORT_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources built with the tests")
