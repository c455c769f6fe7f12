# SPDX-License-Identifier: BSD-2-Clause
# Runs PROG TIMES times (under EMULATOR, if any); fails on the first run
# that does not exit 0, or whose standard error does not hold ONCE exactly
# once, with its status and output.
#   -DPROG= -DTIMES= [-DEMULATOR=] [-DONCE=text]
foreach(i RANGE 1 ${TIMES})
  execute_process(COMMAND ${EMULATOR} "${PROG}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc STREQUAL "0")
    message(FATAL_ERROR "run ${i} of ${TIMES}: status ${rc}\nstdout: ${out}\nstderr: ${err}")
  endif()
  if(DEFINED ONCE)
    string(REGEX MATCHALL "${ONCE}" seen "${err}")
    list(LENGTH seen times_seen)
    if(NOT times_seen EQUAL 1)
      message(FATAL_ERROR "run ${i} of ${TIMES}: '${ONCE}' ${times_seen} times in stderr: ${err}")
    endif()
  endif()
endforeach()
message(STATUS "${TIMES} runs, each exit 0")
