# Writes OUT with the build identity: seven hex digits of the source revision, then the
# date and time of the build. The file is rewritten only when the revision changes, so
# a rebuild of the same revision recompiles nothing.
execute_process(COMMAND git rev-parse --short=7 HEAD
  WORKING_DIRECTORY ${SRC} OUTPUT_VARIABLE rev
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR rev STREQUAL "")
  set(rev "0000000")
endif()
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old MATCHES "\"${rev}\\.")
    return()
  endif()
endif()
string(TIMESTAMP stamp "%Y%m%d.%H%M%S")
file(WRITE ${OUT} "#define QP_BUILD_VERSION \"${rev}.${stamp}\"\n")
