# Compiler and linker flags for every target: warnings, hardening and reproducible output.

# Warnings are always on; they become errors only where a developer or CI asks for it (the
# presets of the test and asan workflows), never in a user's or a packager's build, where a
# newer compiler's new warning must not stop the build.
option(BKSORT_WERROR "Treat compiler warnings as errors" OFF)
add_compile_options(-Wall -Wextra)
if(BKSORT_WERROR)
  add_compile_options(-Werror)
endif()

# Hardening, unless the builder brings flags of their own (a distribution's CXXFLAGS,
# CPPFLAGS and LDFLAGS, or a preset's): those are taken as they are, with nothing added.
# CMake reads CXXFLAGS and LDFLAGS into the cache on the first run but not CPPFLAGS, so the
# preprocessor flags are kept here in the same way.
set(BKSORT_CPPFLAGS "$ENV{CPPFLAGS}" CACHE STRING "Preprocessor flags (CPPFLAGS at the first run)")
separate_arguments(cppflags UNIX_COMMAND "${BKSORT_CPPFLAGS}")
add_compile_options(${cppflags})
if("${CMAKE_CXX_FLAGS}${CMAKE_EXE_LINKER_FLAGS}${BKSORT_CPPFLAGS}" STREQUAL "")
  # Fortification needs the optimiser (glibc warns without it), so the Debug build has none.
  add_compile_options($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>
                      -fstack-protector-strong)
  add_link_options(LINKER:-z,relro,-z,now)
endif()

# No build path in the output: the source directory is named "." in debug information and in
# __FILE__, and so is the directory the compiler runs in (the target's build directory with
# make, the top one with ninja), so that builds of one commit in two places are byte for byte
# the same and addr2line names a source file as ./driver/main.cc. The last match wins.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
                    -ffile-prefix-map=${PROJECT_BINARY_DIR}=.
                    -ffile-prefix-map=$<TARGET_PROPERTY:BINARY_DIR>=.)
