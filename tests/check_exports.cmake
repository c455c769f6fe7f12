# Checks a built libveskuser.so: it exports exactly the names of the
# version script MAP, each under the version the script gives it, needs no
# C++ runtime, and has no text relocations.
#   cmake -DLIB=... -DNM=... -DREADELF=... -DMAP=... -P check_exports.cmake
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/VeskuserExports.cmake")
veskuser_read_exports("${MAP}" names expected)

execute_process(COMMAND "${NM}" -D --defined-only "${LIB}"
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}")
endif()

string(REPLACE "\n" ";" lines "${out}")
set(exported "")
foreach(line IN LISTS lines)
  # "<value> <type> <name>[@@<version>]"; type A is the version node itself.
  if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) ([^@ ]+)(@@?([^ ]+))?$")
    if(NOT CMAKE_MATCH_1 STREQUAL "A")
      list(APPEND exported "${CMAKE_MATCH_2}@${CMAKE_MATCH_4}")
    endif()
  endif()
endforeach()

list(SORT exported)
list(SORT expected)
if(NOT exported STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ\n  expected: ${expected}\n  found:    ${exported}")
endif()

execute_process(COMMAND "${READELF}" -d "${LIB}" OUTPUT_VARIABLE dyn)
if(dyn MATCHES "TEXTREL")
  message(FATAL_ERROR "${LIB} has text relocations")
endif()
if(dyn MATCHES "libstdc\\+\\+")
  message(FATAL_ERROR "${LIB} needs the C++ runtime")
endif()
list(LENGTH exported n)
message(STATUS "${n} symbols exported, as expected: ${exported}")
