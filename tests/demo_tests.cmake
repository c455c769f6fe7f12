# veskuser-demo as a user meets it: bad arguments, unusable files, a
# terminal, an interruption, too few threads.

# Usage errors: the arguments, then what the one-line message must name.
foreach(case "--threads 0|'0'" "--threads abc|'abc'" "--cpus -1|'-1'"
              "--threads +4|'\\+4'" "--iterations  4|' 4'"
              "--no-such-option|'--no-such-option'" "--threads|--threads"
              "--help=x|--help takes no value"
              "--progress=yes|--progress takes no value"
              "/nonexistent/file|cannot open '/nonexistent/file'"
              "/|'/' is a directory"
              "|'' is not a file name")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 args)
  list(GET case 1 names)
  if(args MATCHES "^--iterations  4$")
    set(args "--iterations; 4")
  else()
    string(REPLACE " " ";" args "${args}")
  endif()
  string(MAKE_C_IDENTIFIER "demo_refuses${args}" name)
  if(args STREQUAL "")
    set(name demo_refuses_empty_name)
    set(args "<empty>")
  endif()
  veskuser_expect_run(${name} PROG veskuser-demo ARGS ${args} EXIT 2
    STDOUT "^$" STDERR "${names}" ERR_LINES 1)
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
  set(cases terminal redirected sigint sigterm fifo)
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
endif()
