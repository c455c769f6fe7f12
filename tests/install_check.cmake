# Installs the build tree into a staging prefix, checks what landed, then
# builds and runs two outside components against it: C through pkg-config,
# C++ through find_package(veskuser CONFIG).  Finally man must find a clean
# page for every documented name.
#
#   -DBUILD_DIR= -DSTAGE= -DSRC= -DGENERATOR= -DC_COMPILER=
#   [-DTOOLCHAIN_FILE=] [-DEMULATOR=] [-DPKG_CONFIG=] [-DMAN=]
#   [-DLINK_FLAGS=]  what the build links with (a sanitizer runtime, say)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc
    OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${STAGE}")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${STAGE}")

# What a user looks for.
file(GLOB_RECURSE pc "${STAGE}/*/pkgconfig/veskuser.pc")
file(GLOB_RECURSE config "${STAGE}/*/cmake/veskuser/veskuserConfig.cmake")
file(GLOB_RECURSE config_version "${STAGE}/*/cmake/veskuser/veskuserConfigVersion.cmake")
file(GLOB_RECURSE sonames "${STAGE}/*/libveskuser.so.0")
foreach(f "${STAGE}/include/vesk/veskuser.h"
          "${STAGE}/include/vesk/veskuser_component.h"
          "${STAGE}/include/vesk/veskuser_errno.h"
          "${pc}" "${config}" "${config_version}" "${sonames}")
  if(f STREQUAL "" OR NOT EXISTS "${f}")
    message(FATAL_ERROR "missing from the install: ${f}")
  endif()
endforeach()
if(EXISTS "${STAGE}/include/vesk/veskuser_int.h" OR EXISTS "${STAGE}/include/veskuser_int.h")
  message(FATAL_ERROR "a private header was installed")
endif()
get_filename_component(libdir "${sonames}" DIRECTORY)
foreach(link libveskuser.so libveskuser.so.0)
  if(NOT IS_SYMLINK "${libdir}/${link}")
    message(FATAL_ERROR "${link} is not a symlink")
  endif()
endforeach()

# C with pkg-config.
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config not found")
endif()
get_filename_component(pcdir "${pc}" DIRECTORY)
set(ENV{PKG_CONFIG_LIBDIR} "${pcdir}")
set(ENV{PKG_CONFIG_PATH} "")
run(${PKG_CONFIG} --cflags --libs veskuser)
string(STRIP "${out}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
set(exe "${STAGE}/../pkgconfig-consumer")
separate_arguments(link_flags UNIX_COMMAND "${LINK_FLAGS}")
run(${C_COMPILER} -std=c99 -Wall -Wextra -Wpedantic -Werror ${link_flags}
  "${SRC}/consumer/consumer.c" ${flags} "-Wl,-rpath,${libdir}" -o "${exe}")
run(${EMULATOR} "${exe}")
message(STATUS "${out}")

# C++ with find_package.
set(work "${STAGE}/../cxx-consumer")
file(REMOVE_RECURSE "${work}")
set(cross_args "")
if(TOOLCHAIN_FILE)
  # The toolchain roots package searches in the target's sysroot.
  list(APPEND cross_args "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}")
  get_filename_component(config_dir "${config}" DIRECTORY)
  list(APPEND cross_args "-Dveskuser_DIR=${config_dir}")
endif()
run(${CMAKE_COMMAND} -S "${SRC}/consumer/cxx" -B "${work}" -G "${GENERATOR}"
  "-DCMAKE_PREFIX_PATH=${STAGE}" "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}"
  ${cross_args})
run(${CMAKE_COMMAND} --build "${work}")
run(${EMULATOR} "${work}/consumer")
message(STATUS "${out}")

# Manual pages: every name finds a page that renders without a warning.
if(MAN)
  set(ENV{MANWIDTH} 80)
  foreach(name veskuser_component veskuser_init veskuser_hyperup
      veskuser_component_unschedule veskuser_component_schedule
      veskuser_component_errtrans veskuser_component_kthread
      veskuser_component_curlwp veskuser_component_switchlwp
      veskuser_component_kthread_release)
    run(${MAN} -M "${STAGE}/share/man" --warnings 3 ${name})
    if(NOT err STREQUAL "" OR NOT out MATCHES "SYNOPSIS")
      message(FATAL_ERROR "man ${name}: no clean page\n${err}")
    endif()
  endforeach()
  message(STATUS "man finds a clean page for every name")
endif()
