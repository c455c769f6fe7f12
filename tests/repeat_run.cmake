# Runs PROG TIMES times (under EMULATOR, if any); fails on the first run
# that does not exit 0, with its status and output.
#   -DPROG= -DTIMES= [-DEMULATOR=]
foreach(i RANGE 1 ${TIMES})
  execute_process(COMMAND ${EMULATOR} "${PROG}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc STREQUAL "0")
    message(FATAL_ERROR "run ${i} of ${TIMES}: status ${rc}\nstdout: ${out}\nstderr: ${err}")
  endif()
endforeach()
message(STATUS "${TIMES} runs, each exit 0")
