# Runs PROG with ARGS (a ;-list) and passes only if it exits 2 with one
# line on stderr that names the offending argument (NAMES), and nothing on
# stdout.
execute_process(COMMAND ${EMULATOR} "${PROG}" ${ARGS}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 2)
  message(FATAL_ERROR "exit status ${rc}, want 2; stderr: ${err}")
endif()
if(NOT out STREQUAL "")
  message(FATAL_ERROR "unexpected output: ${out}")
endif()
string(REGEX MATCHALL "\n" newlines "${err}")
list(LENGTH newlines n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "want a one-line message, got: ${err}")
endif()
string(FIND "${err}" "${NAMES}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "message does not name '${NAMES}': ${err}")
endif()
message(STATUS "refused as it should: ${err}")
