# `cmake --install` puts the program and its documents in the usual places of a Linux system;
# the Debian package (debian/) is made from the same rules by debhelper, which also strips,
# compresses and lists the dependencies.
include(GNUInstallDirs)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS bksort RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The manual page and the README as the build makes them (Documents.cmake): dated, and the
# README without its part for builders.
install(FILES ${BKSORT_DOC_DIR}/bksort.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The project's changelog and licence are debian/changelog and debian/copyright; debhelper
# installs the same files into the package.
install(FILES ${BKSORT_DOC_DIR}/README.md ${PROJECT_SOURCE_DIR}/debian/changelog
              ${PROJECT_SOURCE_DIR}/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Kept together in one directory: demo.sh finds the address books beside itself.
install(FILES ${PROJECT_SOURCE_DIR}/examples/ADDR.DB ${PROJECT_SOURCE_DIR}/examples/BOOKS.DB
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/examples/demo.sh DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# bash-completion loads a command's completion on demand from a file named after the command.
install(FILES ${PROJECT_SOURCE_DIR}/completion/bksort.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME bksort)
