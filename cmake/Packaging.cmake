# Installation into the usual places of a Linux system, and a Debian package built from it
# with `cpack -G DEB`.
include(GNUInstallDirs)

set(BKSORT_MAINTAINER "bksort maintainers <bksort@example.org>"
    CACHE STRING "Maintainer named in the Debian package")
set(BKSORT_LICENSE MIT)  # SPDX identifier

# SOURCE_DATE_EPOCH is set by Documents.cmake.
string(TIMESTAMP BKSORT_RELEASE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

# The documents Debian asks of every package: the changelog and the manual page compressed
# without a name or time stamp in them, and the copyright in its machine-readable form, its
# licence text taken from LICENSE.
set(docs ${PROJECT_BINARY_DIR}/doc)
configure_file(${PROJECT_SOURCE_DIR}/cmake/changelog.in ${docs}/changelog @ONLY)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(REGEX REPLACE "^[^\n]*\n\n[^\n]*\n\n" "" licence "${licence}")
string(REGEX REPLACE "\n+$" "" licence "${licence}")
string(REGEX REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REGEX REPLACE "\n" "\n " licence "${licence}")
file(WRITE ${docs}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: bksort

Files: *
Copyright: 2026 The bksort developers
License: ${BKSORT_LICENSE}

License: ${BKSORT_LICENSE}
 ${licence}
")
foreach(doc bksort.1 changelog)
  set(source ${docs}/${doc})
  add_custom_command(OUTPUT ${docs}/${doc}.gz
    COMMAND gzip -9 -n -c ${source} > ${docs}/${doc}.gz
    DEPENDS ${source}
    VERBATIM)
endforeach()
add_custom_target(docs ALL DEPENDS ${docs}/bksort.1.gz ${docs}/changelog.gz)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS bksort RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${docs}/bksort.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${docs}/README.md ${docs}/changelog.gz ${docs}/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Kept together in one directory: demo.sh finds the address books beside itself.
install(FILES ${PROJECT_SOURCE_DIR}/examples/ADDR.DB ${PROJECT_SOURCE_DIR}/examples/BOOKS.DB
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/examples/demo.sh DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# bash-completion loads a command's completion on demand from a file named after the command.
install(FILES ${PROJECT_SOURCE_DIR}/completion/bksort.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME bksort)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bksort)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "${BKSORT_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BKSORT_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# The program is shipped stripped. Where the build keeps debug information (the release
# preset, Debug, or flags with -g such as a distribution's), it goes to bksort-dbgsym (a
# .ddeb), under /usr/lib/debug/.build-id/, where gdb and addr2line look for it; a build
# without it (plain Release) makes no debug package, which would be empty.
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
if(" ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}} " MATCHES " -g(gdb|dwarf(-[2-5])?|[1-3])? ")
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebugPackage.cmake)
else()
  set(CPACK_STRIP_FILES ON)
endif()
set(CPACK_BKSORT_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackOptions.cmake)
# The C and C++ libraries the program links, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The extended description; the summary line comes from project().
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"bksort sorts ADDR.DB (one line per address entry) by its e-mail, alias or
name field, and BOOKS.DB (one line per address book) by its first field.
Fields are separated by the byte 0xDE; keys compare with the letters a to z
taken as A to Z. Every line passes through byte for byte, and the files as
they were before the run are kept as ADDR.BAK and BOOKS.BAK.")
include(CPack)
