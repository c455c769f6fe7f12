# SPDX-License-Identifier: BSD-2-Clause
# A Debian symbols file against the shared library it describes: the same
# exports under the same version nodes, nodes included, and each needing
# the release that brought its node (node FOO_0.3: 0.3.0).  The package
# build checks the same at DPKG_GENSYMBOLS_CHECK_LEVEL 4; this catches it
# in every build.
#   cmake -DLIB=... -DNM=... -DSYMBOLS=... -P check_debian_symbols.cmake
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/VeskuserExports.cmake")
veskuser_read_dynamic_exports("${NM}" "${LIB}" exports nodes)
set(built ${exports})
foreach(node IN LISTS nodes)
  list(APPEND built "${node}@${node}")
endforeach()

file(STRINGS "${SYMBOLS}" lines REGEX "^ ")
set(listed "")
set(wrong "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^ ([A-Za-z_][A-Za-z0-9_.]*)@([A-Za-z_][A-Za-z0-9_.]*) ([^ ]+)$")
    message(FATAL_ERROR "${SYMBOLS}: not a symbol line: '${line}'")
  endif()
  set(node "${CMAKE_MATCH_2}")
  set(minver "${CMAKE_MATCH_3}")
  list(APPEND listed "${CMAKE_MATCH_1}@${node}")
  set(release "")
  if(node MATCHES "_([0-9]+\\.[0-9]+)$")
    set(release "${CMAKE_MATCH_1}.0")
  endif()
  if(NOT minver STREQUAL release)
    list(APPEND wrong "${line}")
  endif()
endforeach()

set(missing ${built})
list(REMOVE_ITEM missing ${listed})
set(extra ${listed})
list(REMOVE_ITEM extra ${built})
if(missing OR extra OR wrong)
  message(FATAL_ERROR "${SYMBOLS} does not describe ${LIB}\n"
    "  exported, not listed: ${missing}\n"
    "  listed, not exported: ${extra}\n"
    "  minimal version not the node's release: ${wrong}")
endif()
list(LENGTH listed n)
message(STATUS "${SYMBOLS}: ${n} lines, all exported, each at its node's release")
