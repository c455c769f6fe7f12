# SPDX-License-Identifier: BSD-2-Clause
# A checked-mode report's site, read as the manual says: runs `misuse CASE`
# under VESKUSER_CHECK=1 and takes the site of its report, FUNCTION+0xOFF
# (misuse+0xADDR) where FUNCTION is given (FORM named) or misuse+0xADDR
# (FORM file).  `addr2line -f -e misuse 0xADDR` must name the source line
# that makes the misuse, which contains CALL; and with GDB, gdb's reading
# of FUNCTION+0xOFF, `info line *(FUNCTION+0xOFF)`, the same line.
#   -DPROG= -DCASE= -DCALL= -DFORM=named|file -DADDR2LINE= [-DGDB=] -DSOURCE=
set(ENV{VESKUSER_CHECK} 1)
execute_process(COMMAND "${PROG}" "${CASE}" ERROR_VARIABLE err OUTPUT_QUIET
  RESULT_VARIABLE rc)
if(FORM STREQUAL "named")
  set(site_re "([A-Za-z_][A-Za-z_0-9]*)\\+0x([0-9a-f]+) \\(misuse\\+0x([0-9a-f]+)\\)")
else()
  set(site_re "misuse\\+0x([0-9a-f]+)")
endif()
if(NOT err MATCHES " \\(at ${site_re}, thread [0-9]+\\)\n")
  message(FATAL_ERROR "no site of the ${FORM} form in the report (status ${rc}):\n${err}")
endif()
if(FORM STREQUAL "named")
  set(function "${CMAKE_MATCH_1}")
  set(off "${CMAKE_MATCH_2}")
  set(addr "${CMAKE_MATCH_3}")
else()
  set(addr "${CMAKE_MATCH_1}")
endif()

cmake_policy(SET CMP0007 NEW)  # keep the empty lines in the list
file(READ "${SOURCE}" source)
string(REPLACE ";" "," source "${source}")
string(REPLACE "\n" ";" lines "${source}")
get_filename_component(want_file "${SOURCE}" NAME)

# FILE:LINE in `text` must be the line of the misuse; `how` says who read it.
function(expect_misuse_line how file line)
  math(EXPR index "${line} - 1")
  list(GET lines ${index} text)
  if(NOT file STREQUAL want_file OR NOT text MATCHES "${CALL}")
    message(FATAL_ERROR "${how} is ${file}:${line} '${text}', not the line "
      "with ${CALL}\nreport: ${err}")
  endif()
  message(STATUS "${how} -> ${file}:${line}: ${text}")
endfunction()

execute_process(COMMAND "${ADDR2LINE}" -f -e "${PROG}" "0x${addr}"
  OUTPUT_VARIABLE resolved)
if(NOT resolved MATCHES "\n[^\n]*/([^/\n]+):([0-9]+)")
  message(FATAL_ERROR "addr2line gave no line for 0x${addr}:\n${resolved}")
endif()
expect_misuse_line("addr2line 0x${addr}" "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")

if(FORM STREQUAL "named" AND GDB)
  execute_process(COMMAND "${GDB}" -nx -batch
    -ex "info line *(${function}+0x${off})" "${PROG}"
    OUTPUT_VARIABLE read ERROR_VARIABLE gdb_err)
  if(NOT read MATCHES "Line ([0-9]+) of \"([^\"]*/)?([^/\"]+)\"")
    message(FATAL_ERROR "gdb gave no line for ${function}+0x${off}:\n${read}${gdb_err}")
  endif()
  expect_misuse_line("gdb ${function}+0x${off}" "${CMAKE_MATCH_3}" "${CMAKE_MATCH_1}")
endif()
message(STATUS "${err}")
