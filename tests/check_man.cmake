# Every manual page in MAN_DIR renders under `man --warnings -l` with no
# warning at all.
set(ENV{MANWIDTH} 80)
file(GLOB pages "${MAN_DIR}/*.3")
set(checked 0)
foreach(page IN LISTS pages)
  file(READ "${page}" text)
  if(text MATCHES "^\\.so ")
    continue()  # a link; resolved by the install test
  endif()
  execute_process(COMMAND ${MAN} --warnings -l "${page}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "" OR out STREQUAL "")
    message(FATAL_ERROR "${page}: rc ${rc}\n${err}")
  endif()
  math(EXPR checked "${checked} + 1")
endforeach()
if(checked LESS 2)
  message(FATAL_ERROR "expected at least two pages in ${MAN_DIR}")
endif()
message(STATUS "${checked} pages render cleanly")
