# Installation into the usual places of a Linux system, and a Debian package built from it
# with `cpack -G DEB`.
include(GNUInstallDirs)

install(TARGETS bksort RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/bksort.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Kept together in one directory: demo.sh finds the address books beside itself.
install(FILES ${PROJECT_SOURCE_DIR}/examples/ADDR.DB ${PROJECT_SOURCE_DIR}/examples/BOOKS.DB
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/examples/demo.sh DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# bash-completion loads a command's completion on demand from a file named after the command.
install(FILES ${PROJECT_SOURCE_DIR}/completion/bksort.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME bksort)

set(BKSORT_MAINTAINER "bksort maintainers <bksort@example.org>"
    CACHE STRING "Maintainer named in the Debian package")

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
