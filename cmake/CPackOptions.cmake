# Read by cpack before it makes a package (CPACK_PROJECT_CONFIG_FILE). The time stamps in a
# package are SOURCE_DATE_EPOCH where cpack is run with it, otherwise the date the build was
# configured with, so that `cpack -G DEB` run by hand on one commit gives the same packages.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND CPACK_BKSORT_SOURCE_DATE_EPOCH)
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_BKSORT_SOURCE_DATE_EPOCH}")
endif()
