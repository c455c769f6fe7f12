# SPDX-License-Identifier: BSD-2-Clause
# veskuser_supported_link_flags(OUT flag...): LINKER:<flag> for each flag
# that the linker in use accepts, checked rather than assumed, so that a
# linker without one still builds (without that check or restriction).
include(CheckLinkerFlag)
function(veskuser_supported_link_flags out)
  set(result "")
  foreach(flag IN LISTS ARGN)
    string(MAKE_C_IDENTIFIER "VESKUSER_LD_${flag}" var)
    check_linker_flag(C "LINKER:${flag}" ${var})
    if(${var})
      list(APPEND result "LINKER:${flag}")
    else()
      message(STATUS "The linker does not take ${flag}: built without it")
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()
