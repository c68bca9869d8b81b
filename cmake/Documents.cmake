# The documents as a build ships them: the manual page, dated like everything else the build
# stamps, and the part of the README that is for users.

# The date a build stamps into what it ships: SOURCE_DATE_EPOCH where the builder sets it,
# otherwise the time of the last commit, so that two builds of one commit agree.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE git_failed ERROR_QUIET)
  if(NOT git_failed AND commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
  endif()
endif()
string(TIMESTAMP BKSORT_DATE "%Y-%m-%d" UTC)

set(BKSORT_DOC_DIR ${PROJECT_BINARY_DIR}/doc)
configure_file(${PROJECT_SOURCE_DIR}/man/bksort.1.in ${BKSORT_DOC_DIR}/bksort.1 @ONLY)

# The installed README stops where building from source begins; an edit of the README
# configures the build again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md)
file(READ ${PROJECT_SOURCE_DIR}/README.md readme)
string(FIND "${readme}" "\n## From source\n" cut)
if(cut GREATER -1)
  math(EXPR cut "${cut} + 1")
  string(SUBSTRING "${readme}" 0 ${cut} readme)
endif()
set(user_readme ${BKSORT_DOC_DIR}/README.md)
set(written "")
if(EXISTS ${user_readme})
  file(READ ${user_readme} written)
endif()
if(NOT written STREQUAL readme)
  file(WRITE ${user_readme} "${readme}")
endif()
