# SPDX-License-Identifier: BSD-2-Clause
# The manual pages, as installed: veskuser_component(3) (its error table
# taken from the translation), veskuser_init(3) (its list of required slots
# taken from the library's slot list), veskuser_profile(3), vkref(3),
# veskuser-demo(1), vblk-bench(1) and vkref-chaos(1), each with the version
# in its footer, and a symbolic link to its page for every other name a
# user may look up, taken from the export list and from <vesk/vkref.h>.  A link, not a .so request: `man -l` resolves .so against
# the directory it runs in, so such a page fails to render from elsewhere.
#   VESKUSER_MAN_DIR             where they are written
#   VESKUSER_MAN1_DIR            where the programs' section 1 pages are
#   VESKUSER_MAN_PAGES           the library's pages and links
#   VESKUSER_REFKERNEL_MAN_PAGES the reference kernel's
#   VESKUSER_MAN_NAMES           every name `man` must find
#   VESKUSER_PROGRAM_MAN_NAMES   the programs veskuser_install_program installs
set(VESKUSER_MAN_DIR "${PROJECT_BINARY_DIR}/man/man3")
file(MAKE_DIRECTORY "${VESKUSER_MAN_DIR}")
set(veskuser_man_src "${PROJECT_SOURCE_DIR}/man")
set(veskuser_slots_header "${PROJECT_SOURCE_DIR}/lib/libveskuser/veskuser_int.h")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${veskuser_slots_header}" "${VESKUSER_MAP}"
  "${PROJECT_SOURCE_DIR}/include/vesk/veskuser_errno.h"
  "${PROJECT_SOURCE_DIR}/lib/libveskuser/veskuser_errtrans.cpp"
  "${PROJECT_SOURCE_DIR}/refkernel/include/vesk/vkref.h")

# The slots the library calls, as an mdoc list.
file(READ "${veskuser_slots_header}" slots_text)
string(REGEX MATCHALL "X\\(hyp_[a-z_]+, [0-9]+, 1\\)" slot_entries "${slots_text}")
set(called "")
foreach(entry IN LISTS slot_entries)
  string(REGEX REPLACE "^X\\((hyp_[a-z_]+),.*" "\\1" slot "${entry}")
  list(APPEND called "${slot}")
endforeach()
list(LENGTH called n)
if(n EQUAL 0)
  message(FATAL_ERROR "no called slots found in ${veskuser_slots_header}")
endif()
list(JOIN called " , " VESKUSER_CALLED_SLOTS_MDOC)
set(VESKUSER_CALLED_SLOT_COUNT ${n})
# The error translation, as one mdoc table, from the translation itself
# and the kernel's numbers.
file(READ "${PROJECT_SOURCE_DIR}/include/vesk/veskuser_errno.h" errno_text)
string(REGEX MATCHALL "#define VESK_E[A-Z0-9]+ +[0-9]+" numbered "${errno_text}")
foreach(def IN LISTS numbered)
  string(REGEX REPLACE "#define VESK_(E[A-Z0-9]+) +([0-9]+)" "\\1;\\2" pair "${def}")
  list(GET pair 0 name)
  list(GET pair 1 number)
  set(kernel_number_${name} ${number})
endforeach()
file(READ "${PROJECT_SOURCE_DIR}/lib/libveskuser/veskuser_errtrans.cpp" errtrans_text)
string(REPLACE ";" "," errtrans_text "${errtrans_text}")  # not list separators
string(REGEX MATCHALL "case E[A-Z0-9]+:[^\n]*\n[ \t]*return VESK_E[A-Z0-9]+"
  mappings "${errtrans_text}")
set(rows "")
foreach(m IN LISTS mappings)
  string(REGEX MATCH "case (E[A-Z0-9]+):" unused "${m}")
  set(host "${CMAKE_MATCH_1}")
  string(REGEX MATCH "return VESK_(E[A-Z0-9]+)" unused "${m}")
  set(kern "${CMAKE_MATCH_1}")
  set(note "")
  if(m MATCHES "// ([^\n]*)\n")
    set(note "${CMAKE_MATCH_1}")
  elseif(NOT host STREQUAL kern)
    set(note "another name for ${kern}")
  endif()
  if(NOT DEFINED kernel_number_${kern})
    message(FATAL_ERROR "errtrans maps ${host} to VESK_${kern}, which has no number")
  endif()
  list(APPEND rows ".It Dv ${host} Ta Dv VESK_${kern} Ta ${kernel_number_${kern}} Ta ${note}")
endforeach()
list(SORT rows)
list(JOIN rows "\n" VESKUSER_ERRNO_TABLE_MDOC)

configure_file("${veskuser_man_src}/veskuser_init.3.in"
  "${VESKUSER_MAN_DIR}/veskuser_init.3" @ONLY)
configure_file("${veskuser_man_src}/veskuser_component.3.in"
  "${VESKUSER_MAN_DIR}/veskuser_component.3" @ONLY)
configure_file("${veskuser_man_src}/veskuser_profile.3.in"
  "${VESKUSER_MAN_DIR}/veskuser_profile.3" @ONLY)
configure_file("${veskuser_man_src}/vkref.3.in"
  "${VESKUSER_MAN_DIR}/vkref.3" @ONLY)
# The programs' pages, section 1, installed with each program:
# veskuser-demo and vblk-bench by VeskuserInstallProgram.cmake, vkref-chaos
# with the reference kernel (tools/vkref-chaos).
set(VESKUSER_MAN1_DIR "${PROJECT_BINARY_DIR}/man/man1")
set(VESKUSER_PROGRAM_MAN_NAMES veskuser-demo vblk-bench)
foreach(program IN LISTS VESKUSER_PROGRAM_MAN_NAMES ITEMS vkref-chaos)
  configure_file("${veskuser_man_src}/${program}.1.in"
    "${VESKUSER_MAN1_DIR}/${program}.1" @ONLY)
endforeach()

# A relative link beside its page, so that it holds wherever the directory
# is installed; install(FILES) copies it as a link.  Left alone when it is
# already right, so that a new configure does not touch it.
function(veskuser_man_link name page out_var)
  set(link "${VESKUSER_MAN_DIR}/${name}.3")
  set(target "")
  if(IS_SYMLINK "${link}")
    file(READ_SYMLINK "${link}" target)
  endif()
  if(NOT target STREQUAL "${page}.3")
    file(REMOVE "${link}")
    file(CREATE_LINK "${page}.3" "${link}" SYMBOLIC)
  endif()
  set(${out_var} ${${out_var}} "${link}" PARENT_SCOPE)
endfunction()

include(VeskuserExports)
veskuser_read_exports("${VESKUSER_MAP}" exported unused)
set(VESKUSER_MAN_PAGES "${VESKUSER_MAN_DIR}/veskuser_component.3"
  "${VESKUSER_MAN_DIR}/veskuser_init.3" "${VESKUSER_MAN_DIR}/veskuser_profile.3")
set(VESKUSER_MAN_NAMES veskuser_component veskuser_init veskuser_profile
  veskuser_hyperup)
veskuser_man_link(veskuser_hyperup veskuser_init VESKUSER_MAN_PAGES)
# Each exported name finds the page of its group.
foreach(name IN LISTS exported)
  if(name STREQUAL "veskuser_init")
    continue()
  elseif(name MATCHES "^veskuser_profile_")
    veskuser_man_link(${name} veskuser_profile VESKUSER_MAN_PAGES)
  else()
    veskuser_man_link(${name} veskuser_component VESKUSER_MAN_PAGES)
  endif()
  list(APPEND VESKUSER_MAN_NAMES ${name})
endforeach()

file(STRINGS "${PROJECT_SOURCE_DIR}/refkernel/include/vesk/vkref.h" vkref_lines
  REGEX "vkref_[a-z_]+\\(")
set(VESKUSER_REFKERNEL_MAN_PAGES "${VESKUSER_MAN_DIR}/vkref.3")
set(VESKUSER_REFKERNEL_MAN_NAMES vkref)
foreach(line IN LISTS vkref_lines)
  string(REGEX MATCH "vkref_[a-z_]+\\(" name "${line}")
  string(REGEX REPLACE "\\($" "" name "${name}")
  veskuser_man_link(${name} vkref VESKUSER_REFKERNEL_MAN_PAGES)
  list(APPEND VESKUSER_REFKERNEL_MAN_NAMES ${name})
endforeach()
list(REMOVE_DUPLICATES VESKUSER_REFKERNEL_MAN_NAMES)
