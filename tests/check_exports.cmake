# SPDX-License-Identifier: BSD-2-Clause
# Checks a built libveskuser.so: it exports exactly the names of the
# version script MAP, each under the version the script gives it, needs no
# C++ runtime, and has no text relocations.
#   cmake -DLIB=... -DNM=... -DREADELF=... -DMAP=... -P check_exports.cmake
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/VeskuserExports.cmake")
veskuser_read_exports("${MAP}" names expected)

veskuser_read_dynamic_exports("${NM}" "${LIB}" exported unused)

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
