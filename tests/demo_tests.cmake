# SPDX-License-Identifier: BSD-2-Clause
# veskuser-demo as a user meets it: bad arguments, unusable files, a
# terminal, an interruption, too few threads, a kernel fault.

# Refusals, each with status 2 and one line: a name, the arguments (split
# at commas), what the line must name, and whether it is a usage error,
# which ends in the hint, or a file that cannot be used, which does not.
foreach(case
    "threads_zero|--threads,0|'0'|usage"
    "threads_not_a_number|--threads,abc|'abc'|usage"
    "cpus_negative|--cpus,-1|'-1'|usage"
    "threads_signed|--threads,+4|'\\+4'|usage"
    "iterations_after_a_space|--iterations, 4|' 4'|usage"
    "threads_past_2_to_the_64|--threads,18446744073709551620|'18446744073709551620'|usage"
    "unknown_option|--no-such-option|'--no-such-option'|usage"
    "option_without_value|--threads|--threads|usage"
    "help_with_value|--help=x|--help takes no value|usage"
    "progress_with_value|--progress=yes|--progress takes no value|usage"
    "two_files|/dev/null,/dev/null|more than one file|usage"
    "missing_file|/nonexistent/file|cannot open '/nonexistent/file'|file"
    "directory|/|'/' is a directory|file"
    "character_device|/dev/zero|'/dev/zero' is not a regular file|file"
    "empty_file_name|<empty>|'' is not a file name|file")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 name)
  list(GET case 1 args)
  list(GET case 2 names)
  list(GET case 3 kind)
  string(REPLACE "," ";" args "${args}")
  if(kind STREQUAL "usage")
    set(hint STDERR "${names}.*\\(try --help\\)")
  else()
    set(hint STDERR "${names}" STDERR_LACKS "try --help")
  endif()
  veskuser_expect_run(demo_refuses_${name} PROG veskuser-demo ARGS ${args}
    EXIT 2 STDOUT "^$" ${hint} ERR_LINES 1)
endforeach()

# Help wins, wherever it stands before --.
veskuser_expect_run(demo_help_wins PROG veskuser-demo ARGS --threads 0 --help
  EXIT 0 STDOUT "usage: veskuser-demo.*-h, --help.*--threads=8.*all checks held.*Exit status")

# A /proc file changes between reads: no false failure.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  veskuser_expect_run(demo_reads_a_proc_file PROG veskuser-demo
    ARGS --iterations 200 /proc/self/status EXIT 0 STDOUT "all checks held")
endif()
veskuser_expect_run(demo_reads_dev_null PROG veskuser-demo
  ARGS --iterations 200 /dev/null EXIT 0 STDOUT "all checks held")

find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  set(cases help redirected sighup sigint sigterm fifo)
  # The long runs that watch the terminal: the same code on every target,
  # so not under an emulator or ThreadSanitizer, where they would only take
  # minutes; its shorter runs race the demo's threads there.
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR AND
     NOT "${CMAKE_CXX_FLAGS}" MATCHES "-fsanitize=thread")
    list(APPEND cases terminal_80 terminal_40 resize closed_pipe)
  endif()
  # An address-space limit also limits the emulator, and the sanitizers'
  # shadow memory; there it proves nothing.
  if(NOT CMAKE_CROSSCOMPILING AND NOT "${CMAKE_CXX_FLAGS}" MATCHES "-fsanitize")
    list(APPEND cases threads)
  endif()
  foreach(case IN LISTS cases)
    add_test(NAME demo_${case} COMMAND ${Python3_EXECUTABLE}
      ${CMAKE_CURRENT_SOURCE_DIR}/demo_checks.py ${case} --
      ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:veskuser-demo>)
    set_tests_properties(demo_${case} PROPERTIES TIMEOUT 600)
  endforeach()

  # Nothing in a correct run makes the kernel fault: a build of the demo
  # with one misuse in it shows that the verdict counts the reports.
  add_executable(demo_with_fault
    ${PROJECT_SOURCE_DIR}/tools/veskuser-demo/workload.cpp)
  target_compile_definitions(demo_with_fault PRIVATE VESKUSER_DEMO_FAULT)
  target_link_libraries(demo_with_fault PRIVATE veskuser_demo_parts)
  add_test(NAME demo_fails_on_a_kernel_fault COMMAND ${Python3_EXECUTABLE}
    ${CMAKE_CURRENT_SOURCE_DIR}/demo_checks.py fault --
    ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:demo_with_fault>)
  set_tests_properties(demo_fails_on_a_kernel_fault PROPERTIES TIMEOUT 600)
endif()
