# SPDX-License-Identifier: BSD-2-Clause
# Installs the build tree into a staging prefix, checks what landed, then
# builds and runs outside programs against it: a C component through
# pkg-config, a C++ one through find_package(veskuser CONFIG), the README's
# component test through both (native builds), and, for the static
# library, a hidden-visibility plugin that must export none of our names.
# The installed programs run from elsewhere and point nowhere into the
# build tree.  examples/quickstart is built through find_package as its
# README says.  Finally man must find a clean page for every documented name.
# LIBDIR is the build's CMAKE_INSTALL_LIBDIR, relative, of any depth
# (lib/x86_64-linux-gnu as a Debian build has it).
#
#   -DBUILD_DIR= -DSTAGE= -DSRC= -DPROJECT_SRC= -DGENERATOR= -DMAP= -DLIBDIR=
#   -DC_COMPILER= -DCXX_COMPILER= [-DC_FLAGS=] [-DCXX_FLAGS=] [-DLINK_FLAGS=]
#   -DLIBRARY_TYPE= [-DTOOLCHAIN_FILE=] [-DCROSSCOMPILING=] [-DEMULATOR=]
#   [-DPKG_CONFIG=] [-DNM=] [-DREADELF=] [-DMAN=] [-DMAN_NAMES=] [-DREADME=]
#   [-DPROGRAMS=]
cmake_policy(VERSION 3.23)
include("${SRC}/../cmake/VeskuserExports.cmake")

include("${SRC}/run.cmake")

file(REMOVE_RECURSE "${STAGE}")
# A packaging build runs its tests with DESTDIR set: the stage is the
# whole destination here.
unset(ENV{DESTDIR})
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${STAGE}")
separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS}")
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
separate_arguments(link_flags UNIX_COMMAND "${LINK_FLAGS}")

# What a user looks for.
set(libdir "${STAGE}/${LIBDIR}")
set(pc "${libdir}/pkgconfig/veskuser.pc")
set(pc_ref "${libdir}/pkgconfig/veskuser-refkernel.pc")
set(config "${libdir}/cmake/veskuser/veskuserConfig.cmake")
set(config_version "${libdir}/cmake/veskuser/veskuserConfigVersion.cmake")
if(LIBRARY_TYPE STREQUAL "SHARED_LIBRARY")
  file(GLOB libs "${libdir}/libveskuser.so.0" "${libdir}/libveskuser-refkernel.so.0")
else()
  file(GLOB libs "${libdir}/libveskuser.a" "${libdir}/libveskuser-refkernel.a")
endif()
list(LENGTH libs nlibs)
if(NOT nlibs EQUAL 2)
  message(FATAL_ERROR "want libveskuser and libveskuser-refkernel, found: ${libs}")
endif()
foreach(f "${STAGE}/include/vesk/veskuser.h"
          "${STAGE}/include/vesk/veskuser_component.h"
          "${STAGE}/include/vesk/veskuser_component.hpp"
          "${STAGE}/include/vesk/veskuser_errno.h"
          "${STAGE}/include/vesk/vkref.h"
          "${STAGE}/include/vesk/vkref.hpp"
          "${pc}" "${pc_ref}" "${config}" "${config_version}")
  if(f STREQUAL "" OR NOT EXISTS "${f}")
    message(FATAL_ERROR "missing from the install: ${f}")
  endif()
endforeach()
file(GLOB_RECURSE private "${STAGE}/*veskuser_int.h" "${STAGE}/*veskuser_profile.h")
if(private)
  message(FATAL_ERROR "a private header was installed: ${private}")
endif()
if(LIBRARY_TYPE STREQUAL "SHARED_LIBRARY")
  foreach(link libveskuser.so libveskuser.so.0)
    if(NOT IS_SYMLINK "${libdir}/${link}")
      message(FATAL_ERROR "${link} is not a symlink")
    endif()
  endforeach()
endif()

# The reference kernel's runner: in bin/, it runs from elsewhere, and man
# finds its clean page in section 1.  Its program says the kernel's chaos
# start line, as any program must that the runner is to pass.
set(runner "${STAGE}/bin/vkref-chaos")
execute_process(COMMAND ${EMULATOR} "${runner}" --runs 2 -- sh -c
    "echo \"vkref: chaos mode, seed \$VKREF_CHAOS\" >&2"
  WORKING_DIRECTORY / RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "2 of 2 seeds passed (1..2)\n")
  message(FATAL_ERROR "the installed vkref-chaos: ${rc}\n${out}\n${err}")
endif()
if(MAN)
  set(ENV{MANWIDTH} 80)
  run(${MAN} -M "${STAGE}/share/man" --warnings 1 vkref-chaos)
  if(NOT err STREQUAL "" OR NOT out MATCHES "SYNOPSIS")
    message(FATAL_ERROR "man 1 vkref-chaos: no clean page\n${err}")
  endif()
endif()

# C with pkg-config, seeing nothing but the staged package.
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config not found")
endif()
get_filename_component(pcdir "${pc}" DIRECTORY)
set(ENV{PKG_CONFIG_LIBDIR} "${pcdir}")
set(ENV{PKG_CONFIG_PATH} "")
run(${PKG_CONFIG} --cflags --libs --static veskuser)
string(STRIP "${out}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
if(LIBRARY_TYPE STREQUAL "STATIC_LIBRARY" AND NOT "-DVESKUSER_STATIC" IN_LIST flags)
  message(FATAL_ERROR "the static veskuser.pc does not define VESKUSER_STATIC: ${flags}")
endif()
set(exe "${STAGE}/../pkgconfig-consumer")
run(${C_COMPILER} -std=c99 -Wall -Wextra -Wpedantic -Werror ${c_flags} ${link_flags}
  "${SRC}/consumer/consumer.c" ${flags} "-Wl,-rpath,${libdir}" -o "${exe}")
run(${EMULATOR} "${exe}")
message(STATUS "${out}")

# A program that calls only vkref_*, linked -Wl,--as-needed as some
# distributions' compilers do by default, needs libveskuser only through
# the installed kernel, which finds it by its own RUNPATH: $ORIGIN, but
# where the build's libdir is one the dynamic linker searches anyway (a
# Debian build's), and it needs none.
if(LIBRARY_TYPE STREQUAL "SHARED_LIBRARY")
  run(${READELF} -d "${libdir}/libveskuser-refkernel.so.0")
  set(env "")
  if(NOT out MATCHES "R(UN)?PATH[^\n]*\\[\\$ORIGIN\\]")
    if(out MATCHES "R(UN)?PATH")
      message(FATAL_ERROR "the installed kernel's RUNPATH is not $ORIGIN:\n${out}")
    endif()
    set(env "LD_LIBRARY_PATH=${libdir}")  # as it will be found from /usr
  endif()
  foreach(what cflags libs)
    run(${PKG_CONFIG} --${what} veskuser-refkernel)
    string(STRIP "${out}" kernel_${what})
    separate_arguments(kernel_${what} UNIX_COMMAND "${kernel_${what}}")
  endforeach()
  set(exe "${STAGE}/../kernel-only")
  # Compiled as C, linked by the C++ driver: the kernel is C++, and clang's
  # sanitizer runtime for it comes only with that driver.
  run(${C_COMPILER} -std=c99 ${c_flags} ${kernel_cflags} -c
    "${SRC}/consumer/kernel_only.c" -o "${exe}.o")
  run(${CXX_COMPILER} ${cxx_flags} ${link_flags} -Wl,--as-needed "${exe}.o"
    ${kernel_libs} "-Wl,-rpath,${libdir}" -o "${exe}")
  run(${READELF} -d "${exe}")
  if(out MATCHES "NEEDED[^\n]*libveskuser\\.so")
    message(FATAL_ERROR "--as-needed kept libveskuser: the check shows nothing\n${out}")
  endif()
  run(${CMAKE_COMMAND} -E env ${env} ${EMULATOR} "${exe}")
  message(STATUS "${out}")
endif()

# Installed under /usr, the .pc files name /usr as it stands, and
# pkg-config drops -I/usr/include as the system's own.
set(usr_stage "${STAGE}/../usr-stage")
file(REMOVE_RECURSE "${usr_stage}")
set(ENV{DESTDIR} "${usr_stage}")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix /usr --component development)
unset(ENV{DESTDIR})
set(ENV{PKG_CONFIG_LIBDIR} "${usr_stage}/usr/${LIBDIR}/pkgconfig")
run(${PKG_CONFIG} --variable=includedir veskuser)
string(STRIP "${out}" includedir)
run(${PKG_CONFIG} --cflags veskuser)
string(STRIP "${out}" usr_cflags)
if(NOT includedir STREQUAL "/usr/include" OR usr_cflags MATCHES "-I")
  message(FATAL_ERROR "veskuser.pc under /usr: includedir '${includedir}', "
    "--cflags '${usr_cflags}'")
endif()
set(ENV{PKG_CONFIG_LIBDIR} "${pcdir}")
message(STATUS "under /usr, veskuser.pc gives /usr/include, and no -I")

# A plugin against the static library exports none of our names.
if(LIBRARY_TYPE STREQUAL "STATIC_LIBRARY")
  set(plugin "${STAGE}/../plugin.so")
  run(${C_COMPILER} -std=c99 -shared -fPIC -fvisibility=hidden ${c_flags}
    "${SRC}/consumer/plugin.c" ${flags} -o "${plugin}")
  run(${NM} -D --defined-only "${plugin}")
  veskuser_read_exports("${MAP}" names unused)
  foreach(name IN LISTS names)
    if(out MATCHES "[ \t]${name}(@|\n)")
      message(FATAL_ERROR "the plugin exports ${name}:\n${out}")
    endif()
  endforeach()
  if(NOT out MATCHES "plugin_entry")
    message(FATAL_ERROR "the plugin does not export its own entry:\n${out}")
  endif()
  message(STATUS "a hidden-visibility plugin exports none of libveskuser's names")
endif()

# CMake builds against the staged package.
set(cmake_args -G "${GENERATOR}" "-DCMAKE_PREFIX_PATH=${STAGE}"
  "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
  "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
if(TOOLCHAIN_FILE)
  # The toolchain roots package searches in the target's sysroot.
  get_filename_component(config_dir "${config}" DIRECTORY)
  list(APPEND cmake_args "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}"
    "-Dveskuser_DIR=${config_dir}")
endif()

# A project of its own, configured, built and its program run.
function(build_and_run name source program)
  set(work "${STAGE}/../${name}")
  file(REMOVE_RECURSE "${work}")
  run(${CMAKE_COMMAND} -S "${source}" -B "${work}" ${cmake_args})
  run(${CMAKE_COMMAND} --build "${work}")
  run(${EMULATOR} "${work}/${program}")
  message(STATUS "${out}")
endfunction()
build_and_run(cxx-consumer "${SRC}/consumer/cxx" consumer)
# The quickstart example, as its reader builds it (README).
build_and_run(quickstart "${PROJECT_SRC}/examples/quickstart" quickstart)

# The README's component test, as its reader builds it: GoogleTest comes
# from the host, so only where the build is native.
if(NOT CROSSCOMPILING)
  set(example "${PROJECT_SRC}/examples/component-test")
  set(work "${STAGE}/../component-test")
  file(REMOVE_RECURSE "${work}")
  run(${CMAKE_COMMAND} -S "${example}" -B "${work}" ${cmake_args})
  run(${CMAKE_COMMAND} --build "${work}")
  run(${CMAKE_CTEST_COMMAND} --test-dir "${work}" --output-on-failure)
  message(STATUS "component test, find_package: passed")

  # Then with pkg-config, exactly as the README gives it: its block runs
  # with DIR set to the stage, and cc and c++ standing for this build's
  # compilers and flags (a sanitizer build's library needs them).
  file(READ "${README}" readme)
  string(REGEX MATCH "```sh\n(DIR=[^\n]*\nexport PKG_CONFIG_PATH=[^`]*)```" block "${readme}")
  if(NOT block)
    message(FATAL_ERROR "README.md shows no pkg-config route for the component test")
  endif()
  string(REGEX REPLACE "^DIR=[^\n]*" "DIR='${STAGE}'" route "${CMAKE_MATCH_1}")
  # The README's $DIR/lib, where this build puts it.
  string(REGEX REPLACE "\\$DIR/lib([^A-Za-z0-9_.]|$)" "$DIR/${LIBDIR}\\1"
    route "${route}")
  set(route_dir "${work}/pkg-config")
  file(MAKE_DIRECTORY "${route_dir}/bin")
  file(COPY "${example}/blockread.c" "${example}/blockread.h"
    "${example}/component_fixture.h"
    "${example}/blockread_test.cpp" DESTINATION "${route_dir}")
  file(WRITE "${route_dir}/bin/cc" "#!/bin/sh\nexec '${C_COMPILER}' ${C_FLAGS} ${LINK_FLAGS} \"$@\"\n")
  file(WRITE "${route_dir}/bin/c++" "#!/bin/sh\nexec '${CXX_COMPILER}' ${CXX_FLAGS} ${LINK_FLAGS} \"$@\"\n")
  file(WRITE "${route_dir}/route.sh" "set -eu\n${route}")
  file(CHMOD "${route_dir}/bin/cc" "${route_dir}/bin/c++" PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  unset(ENV{PKG_CONFIG_LIBDIR})
  unset(ENV{PKG_CONFIG_PATH})
  unset(ENV{LD_LIBRARY_PATH})
  set(ENV{PATH} "${route_dir}/bin:$ENV{PATH}")
  execute_process(COMMAND sh route.sh WORKING_DIRECTORY "${route_dir}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the README's pkg-config route failed (${rc}):\n${route}\n${out}")
  endif()
  message(STATUS "component test, pkg-config: passed")
endif()

# The block-device component copied out of the tree and built on its own,
# with the README's commands: DIR is the stage, and this build's compilers,
# flags and generator come in through the environment CMake reads.  Not
# under a sanitizer: its tests have run in the tree with the same flags,
# and what the copy shows, its own build, a sanitizer does not change.
if(NOT CROSSCOMPILING AND NOT CXX_FLAGS MATCHES "-fsanitize")
  file(READ "${README}" readme_text)
  string(REGEX MATCH "```sh\n(cp -r examples/blockdev mydev\n[^`]*)```" block "${readme_text}")
  if(NOT block)
    message(FATAL_ERROR "README.md shows no commands to build a copy of examples/blockdev")
  endif()
  string(REPLACE "CMAKE_PREFIX_PATH=DIR" "CMAKE_PREFIX_PATH='${STAGE}'" route "${CMAKE_MATCH_1}")
  # vblk-bench's short runs have run in the tree, with the same build.
  string(REGEX REPLACE "(ctest --test-dir [^\n]*)" "\\1 -E '^vblk_bench_runs$'"
    route "${route}")
  set(work "${STAGE}/../blockdev-copy")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}/examples")
  file(COPY "${PROJECT_SRC}/examples/blockdev" DESTINATION "${work}/examples")
  file(WRITE "${work}/route.sh" "set -eu\n${route}")
  set(ENV{CMAKE_GENERATOR} "${GENERATOR}")
  set(ENV{CC} "${C_COMPILER}")
  set(ENV{CXX} "${CXX_COMPILER}")
  set(ENV{CFLAGS} "${C_FLAGS}")
  set(ENV{CXXFLAGS} "${CXX_FLAGS}")
  set(ENV{LDFLAGS} "${LINK_FLAGS}")
  execute_process(COMMAND sh route.sh WORKING_DIRECTORY "${work}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "100% tests passed")
    message(FATAL_ERROR "the copied block-device component failed (${rc}):\n${route}\n${out}")
  endif()
  message(STATUS "block-device component, copied and built alone: passed")
endif()

# The programs: each runs from another directory, through its RUNPATH
# where it has one, and none points into the build tree.
foreach(program IN LISTS PROGRAMS)
  set(exe "${STAGE}/bin/${program}")
  if(NOT EXISTS "${exe}")
    message(FATAL_ERROR "${program} is not installed in ${STAGE}/bin")
  endif()
  run(${READELF} -d "${exe}")
  if(out MATCHES "R(UN)?PATH[^\n]*\\[([^]\n]*)\\]")
    set(search "${CMAKE_MATCH_2}")
    foreach(tree "${BUILD_DIR}" "${PROJECT_SRC}")
      string(FIND "${search}" "${tree}" at)
      if(NOT at EQUAL -1)
        message(FATAL_ERROR "the installed ${program} searches the build tree: ${search}")
      endif()
    endforeach()
    set(env "")
    set(how "through its RUNPATH ${search}")
  else()
    set(env "LD_LIBRARY_PATH=${libdir}")
    set(how "with ${env}")
  endif()
  if(program STREQUAL "veskuser-demo")
    set(args --iterations 200)
    set(want "all checks held")
  else()
    set(args --help)
    set(want "usage: ${program}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env} ${EMULATOR} "${exe}" ${args}
    WORKING_DIRECTORY / RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "${want}")
    message(FATAL_ERROR "the installed ${program} ${args} (${env}): ${rc}\n${out}\n${err}")
  endif()
  message(STATUS "the installed ${program} runs from /, ${how}")
endforeach()

# Manual pages: every name finds a page that renders without a warning.
if(MAN)
  set(ENV{MANWIDTH} 80)
  set(pages "")
  foreach(name IN LISTS MAN_NAMES)
    list(APPEND pages "3 ${name}")
  endforeach()
  foreach(name IN LISTS PROGRAMS)
    list(APPEND pages "1 ${name}")
  endforeach()
  foreach(page IN LISTS pages)
    separate_arguments(page UNIX_COMMAND "${page}")
    run(${MAN} -M "${STAGE}/share/man" --warnings ${page})
    if(NOT err STREQUAL "" OR NOT out MATCHES "SYNOPSIS")
      message(FATAL_ERROR "man ${page}: no clean page\n${err}")
    endif()
  endforeach()
  message(STATUS "man finds a clean page for every name")
endif()
