# Writes OUT with the build identity: seven hex digits of the source revision, then the
# date and time of the build. The file is rewritten only when the revision changes, so
# a rebuild of the same revision recompiles nothing.
# The full hash cut to seven: git lengthens a short hash that would be ambiguous.
execute_process(COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${SRC} OUTPUT_VARIABLE rev
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT rev MATCHES "^[0-9a-f]+$" OR rev STREQUAL "")
  set(rev "0000000")
endif()
string(SUBSTRING "${rev}" 0 7 rev)
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old MATCHES "\"${rev}\\.")
    return()
  endif()
endif()
string(TIMESTAMP stamp "%Y%m%d.%H%M%S")
file(WRITE ${OUT} "#define QP_BUILD_VERSION \"${rev}.${stamp}\"\n")
