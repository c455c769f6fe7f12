# SPDX-License-Identifier: BSD-2-Clause
# ABI lock: the committed baseline abi/libveskuser.so.<arch>.abi against the
# freshly built library.  Test `abi_unchanged` fails on any difference;
# target `abi-update` rewrites the baseline on purpose.
find_program(VESKUSER_ABIDW abidw)
find_program(VESKUSER_ABIDIFF abidiff)
set(veskuser_abi_baseline
  "${PROJECT_SOURCE_DIR}/abi/libveskuser.so.${CMAKE_SYSTEM_PROCESSOR}.abi")

# Type information comes from DWARF, so the check needs a build with -g.
set(veskuser_abi_default OFF)
if(EXISTS "${veskuser_abi_baseline}" AND VESKUSER_ABIDIFF AND NOT CMAKE_CROSSCOMPILING
   AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$")
  set(veskuser_abi_default ON)
endif()
option(VESKUSER_ABI_CHECK "Compare the built library with the ABI baseline"
  ${veskuser_abi_default})

set(veskuser_abi_headers "${PROJECT_SOURCE_DIR}/include/vesk")
if(VESKUSER_ABI_CHECK)
  # Full DWARF for the library alone, whatever -g level the build asks for:
  # line tables hold no types.
  target_compile_options(veskuser PRIVATE -g)
  add_test(NAME abi_unchanged COMMAND ${VESKUSER_ABIDIFF}
    --headers-dir1 ${veskuser_abi_headers}
    --headers-dir2 ${veskuser_abi_headers}
    ${veskuser_abi_baseline} $<TARGET_FILE:veskuser>)
endif()

if(VESKUSER_ABIDW)
  add_custom_target(abi-update
    COMMAND ${VESKUSER_ABIDW} --no-corpus-path --no-comp-dir-path
      --short-locs --drop-private-types --headers-dir ${veskuser_abi_headers}
      --out-file ${veskuser_abi_baseline} $<TARGET_FILE:veskuser>
    DEPENDS veskuser
    COMMENT "Writing the ABI baseline ${veskuser_abi_baseline}"
    VERBATIM)
endif()
