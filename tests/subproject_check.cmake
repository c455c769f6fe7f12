# SPDX-License-Identifier: BSD-2-Clause
# Configures and builds the parent project in subproject/ with libveskuser
# pulled in by MODE, then checks that the parent's build is its own: its
# library is static as CMake's default says, BUILD_SHARED_LIBS is not in
# its cache, and its test list holds only its own test, which passes.
#   -DMODE= -DSRC= -DWORK= -DGENERATOR= -DC_COMPILER= -DCXX_COMPILER=
include("${SRC}/tests/run.cmake")

file(REMOVE_RECURSE "${WORK}")
run(${CMAKE_COMMAND} -S "${SRC}/tests/subproject" -B "${WORK}" -G "${GENERATOR}"
  -DMODE=${MODE} -DVESKUSER_SOURCE=${SRC}
  -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
run(${CMAKE_COMMAND} --build "${WORK}")

file(READ "${WORK}/parentlib-type.txt" type)
if(NOT type STREQUAL "STATIC_LIBRARY")
  message(FATAL_ERROR "the parent's library became ${type}")
endif()
file(STRINGS "${WORK}/CMakeCache.txt" shared REGEX "^BUILD_SHARED_LIBS:")
if(shared)
  message(FATAL_ERROR "BUILD_SHARED_LIBS landed in the parent's cache: ${shared}")
endif()
run(${CMAKE_CTEST_COMMAND} --test-dir "${WORK}" -N)
if(NOT out MATCHES "Total Tests: 1\n" OR NOT out MATCHES "parent_own_test")
  message(FATAL_ERROR "the parent's test list changed:\n${out}")
endif()
run(${CMAKE_CTEST_COMMAND} --test-dir "${WORK}" --output-on-failure)
message(STATUS "${MODE}: the parent's build is its own")
