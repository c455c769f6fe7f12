# SPDX-License-Identifier: BSD-2-Clause
# A checked-mode report's site, resolved as the manual says: runs
# `misuse CASE` under VESKUSER_CHECK=1, takes the `misuse+0xOFF` of its
# report, and checks that `addr2line -f -e misuse 0xOFF` names the source
# line that makes the misuse, which must contain CALL.
#   -DPROG= -DCASE= -DCALL= -DADDR2LINE= -DSOURCE=
set(ENV{VESKUSER_CHECK} 1)
execute_process(COMMAND "${PROG}" "${CASE}" ERROR_VARIABLE err OUTPUT_QUIET
  RESULT_VARIABLE rc)
if(NOT err MATCHES " \\(at misuse\\+0x([0-9a-f]+), thread [0-9]+\\)\n")
  message(FATAL_ERROR "no site in the report (status ${rc}):\n${err}")
endif()
set(off "${CMAKE_MATCH_1}")
execute_process(COMMAND "${ADDR2LINE}" -f -e "${PROG}" "0x${off}"
  OUTPUT_VARIABLE resolved RESULT_VARIABLE a2l_rc)
if(NOT resolved MATCHES "\n[^\n]*/([^/\n]+):([0-9]+)")
  message(FATAL_ERROR "addr2line gave no line for 0x${off}:\n${resolved}")
endif()
set(file "${CMAKE_MATCH_1}")
set(line "${CMAKE_MATCH_2}")
get_filename_component(want_file "${SOURCE}" NAME)
cmake_policy(SET CMP0007 NEW)  # keep the empty lines in the list
file(READ "${SOURCE}" source)
string(REPLACE ";" "," source "${source}")
string(REPLACE "\n" ";" lines "${source}")
math(EXPR index "${line} - 1")
list(GET lines ${index} text)
if(NOT file STREQUAL want_file OR NOT text MATCHES "${CALL}")
  message(FATAL_ERROR "0x${off} is ${file}:${line} '${text}', not the line "
    "with ${CALL}\nreport: ${err}")
endif()
message(STATUS "${err}-> ${file}:${line}: ${text}")
