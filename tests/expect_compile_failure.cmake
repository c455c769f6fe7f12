# SPDX-License-Identifier: BSD-2-Clause
# Compiles SOURCE twice with COMPILER and FLAGS: as it is, which must
# succeed, and with VESKUSER_MISTAKE defined, which must fail with an error
# matching PATTERN.  The first shows the failure is the mistake's.
#   -DCOMPILER= -DSOURCE= -DPATTERN= -DINCLUDE= [-DFLAGS=a;b]
foreach(mistake OFF ON)
  set(defs "")
  if(mistake)
    set(defs -DVESKUSER_MISTAKE)
  endif()
  execute_process(COMMAND "${COMPILER}" ${FLAGS} ${defs} -I${INCLUDE}
      -fsyntax-only "${SOURCE}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT mistake AND NOT rc EQUAL 0)
    message(FATAL_ERROR "the control does not compile:\n${err}")
  endif()
  if(mistake)
    if(rc EQUAL 0)
      message(FATAL_ERROR "the mistake compiled")
    endif()
    if(NOT err MATCHES "${PATTERN}")
      message(FATAL_ERROR "failed, but not with '${PATTERN}':\n${err}")
    endif()
  endif()
endforeach()
message(STATUS "refused as it should be:\n${err}")
