# SPDX-License-Identifier: BSD-2-Clause
# vblk-bench runs its lines, and every line it prints, its --help's too,
# fits 80 columns: every line of ours without fio, two rounds so that the
# spread shows; then some beside fio, where it is installed.
#   -DBENCH= [-DEMULATOR=]
cmake_policy(VERSION 3.23)
set(small --seconds 0.02 --size 8)
set(runs "no_fio" "beside_fio" "help")
# Without fio is with an empty PATH, so the emulator, if any, goes by its
# full path.
set(emulator ${EMULATOR})
if(emulator)
  list(POP_FRONT emulator emulator_program)
  find_program(emulator_path "${emulator_program}" REQUIRED)
  list(PREPEND emulator "${emulator_path}")
endif()
set(no_fio ${CMAKE_COMMAND} -E env PATH= ${emulator} ${BENCH} ${small} --rounds 2)
set(beside_fio ${EMULATOR} ${BENCH} ${small} --rounds 1 --only "16 on 16")
set(help ${EMULATOR} ${BENCH} --help)
foreach(run IN LISTS runs)
  execute_process(COMMAND ${${run}}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${${run}}: exit ${rc}\n${out}${err}")
  endif()
  if(run STREQUAL "no_fio")
    set(want "fio is not on PATH.*\nbig lock, 16 on 16 CPUs [^\n]*\n\nno goal: ")
  elseif(run STREQUAL "beside_fio")
    set(want "\nrandom writes .*\nbig lock, 16 on 16 CPUs [^\n]*\n\nno goal: ")
  else()
    set(want "--rounds N")
  endif()
  if(NOT out MATCHES "${want}")
    message(FATAL_ERROR "${${run}}: not every line shown\n${out}${err}")
  endif()
  string(REPLACE "\n" ";" rows "${out}")
  foreach(row IN LISTS rows)
    string(LENGTH "${row}" width)
    if(width GREATER 80)
      message(FATAL_ERROR "${${run}}: ${width} columns:\n${row}")
    endif()
  endforeach()
endforeach()
