# SPDX-License-Identifier: BSD-2-Clause
# veskuser_install_program(TARGET COMPONENT NAME): installs a program that
# users run into bin/, and its manual page TARGET.1 (configured by
# VeskuserManPages.cmake) into man1/, both as install component NAME.
# Put the call beside the target's definition.
#
# An installed program never points into the build tree.  Where the
# libraries land in a directory the dynamic linker searches anyway (prefix
# /usr) it carries no RUNPATH at all; elsewhere ($HOME/veskuser, say) a
# RUNPATH relative to its own place, so that the install stays movable.
# veskuser_install_rpath gives it, for a program and for the reference
# kernel alike.

# veskuser_install_rpath(VAR DIR): the RUNPATH a file installed in DIR
# (relative to the prefix, as CMAKE_INSTALL_BINDIR is) needs to find the
# shared libraries in the installed libdir, as above: "", $ORIGIN/..., or
# the libdir itself where either directory is absolute.
function(veskuser_install_rpath var dir)
  set(rpath "")
  get_target_property(type veskuser TYPE)
  set(implicit ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES}
    ${CMAKE_C_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})
  if(type STREQUAL "SHARED_LIBRARY"
     AND NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST implicit)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${dir}")
      set(rpath "${CMAKE_INSTALL_FULL_LIBDIR}")
    else()
      file(RELATIVE_PATH up "/prefix/${dir}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
      set(rpath "$ORIGIN")
      if(NOT up STREQUAL "")
        string(APPEND rpath "/${up}")
      endif()
    endif()
  endif()
  set(${var} "${rpath}" PARENT_SCOPE)
endfunction()

function(veskuser_install_program target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMPONENT" "")
  if(NOT VESKUSER_INSTALL)
    return()
  endif()
  if(NOT arg_COMPONENT)
    message(FATAL_ERROR "veskuser_install_program(${target}): no COMPONENT")
  endif()
  veskuser_install_rpath(rpath "${CMAKE_INSTALL_BINDIR}")
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${rpath}")
  install(TARGETS ${target}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${arg_COMPONENT})
  install(FILES "${VESKUSER_MAN1_DIR}/${target}.1"
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${arg_COMPONENT})
endfunction()
