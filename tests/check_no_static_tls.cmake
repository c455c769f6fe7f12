# SPDX-License-Identifier: BSD-2-Clause
# Each shared object in OBJECTS (a ;-list) can be dlopened where the C
# library gives a dlopened object no static TLS: its dynamic section has
# no STATIC_TLS flag.
#   cmake -DOBJECTS=a.so;b.so -DREADELF=... -P check_no_static_tls.cmake
foreach(object IN LISTS OBJECTS)
  execute_process(COMMAND "${READELF}" -d "${object}"
    OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} failed on ${object}")
  endif()
  if(dyn MATCHES "STATIC_TLS")
    message(FATAL_ERROR "${object} needs static TLS:\n${dyn}")
  endif()
  message(STATUS "${object}: no static TLS")
endforeach()
