# SPDX-License-Identifier: BSD-2-Clause
# veskuser_read_exports(MAP NAMES_VAR VERSIONED_VAR): the names a version
# script exports, and the same as name@VERSION, in the script's order.
function(veskuser_read_exports map names_var versioned_var)
  file(READ "${map}" text)
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")
  string(REPLACE ";" " " text "${text}")  # not CMake list separators
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_.]*[ \t\n]*{[^}]*}" nodes "${text}")
  set(names "")
  set(versioned "")
  foreach(node IN LISTS nodes)
    string(REGEX MATCH "^[A-Za-z_][A-Za-z0-9_.]*" node_version "${node}")
    # The names between "global:" and "local:" (or the node's end).
    string(REGEX REPLACE "^[^{]*{" "" body "${node}")
    string(REGEX REPLACE "local:.*" "" body "${body}")
    string(REGEX REPLACE "global:" "" body "${body}")
    string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" found "${body}")
    foreach(name IN LISTS found)
      list(APPEND names "${name}")
      list(APPEND versioned "${name}@${node_version}")
    endforeach()
  endforeach()
  if(names STREQUAL "")
    message(FATAL_ERROR "no exported names found in ${map}")
  endif()
  set(${names_var} "${names}" PARENT_SCOPE)
  set(${versioned_var} "${versioned}" PARENT_SCOPE)
endfunction()

# veskuser_read_dynamic_exports(NM LIB EXPORTS_VAR NODES_VAR): what a built
# shared library exports, as name@VERSION (a default and a non-default
# version of one name both listed), and its version nodes.
function(veskuser_read_dynamic_exports nm lib exports_var nodes_var)
  execute_process(COMMAND "${nm}" -D --defined-only "${lib}"
    OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${nm} failed on ${lib}")
  endif()
  string(REPLACE "\n" ";" lines "${out}")
  set(exports "")
  set(nodes "")
  foreach(line IN LISTS lines)
    # "<value> <type> <name>[@@<version>]"; type A is the version node itself.
    if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) ([^@ ]+)(@@?([^ ]+))?$")
      if(CMAKE_MATCH_1 STREQUAL "A")
        list(APPEND nodes "${CMAKE_MATCH_2}")
      else()
        list(APPEND exports "${CMAKE_MATCH_2}@${CMAKE_MATCH_4}")
      endif()
    endif()
  endforeach()
  set(${exports_var} "${exports}" PARENT_SCOPE)
  set(${nodes_var} "${nodes}" PARENT_SCOPE)
endfunction()
