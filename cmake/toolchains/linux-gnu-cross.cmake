# SPDX-License-Identifier: BSD-2-Clause
# Shared by the per-architecture toolchain files: Debian's cross compilers
# for VESKUSER_TRIPLE, its target libraries, and qemu-user to run tests
# (VESKUSER_QEMU; empty where the target runs natively).  A missing tool
# stops the configure with the Debian package that provides it.
set(CMAKE_SYSTEM_NAME Linux)

find_program(VESKUSER_CROSS_CXX ${VESKUSER_TRIPLE}-g++)
if(NOT VESKUSER_CROSS_CXX)
  message(FATAL_ERROR "${VESKUSER_TRIPLE}-g++ not found: install the "
    "package g++-${VESKUSER_TRIPLE} (apt-get install g++-${VESKUSER_TRIPLE})")
endif()
set(CMAKE_C_COMPILER ${VESKUSER_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VESKUSER_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${VESKUSER_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(VESKUSER_QEMU)
  find_program(VESKUSER_QEMU_PROGRAM ${VESKUSER_QEMU})
  if(NOT VESKUSER_QEMU_PROGRAM)
    message(FATAL_ERROR "${VESKUSER_QEMU} not found: install the package "
      "qemu-user (apt-get install qemu-user)")
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VESKUSER_QEMU} -L /usr/${VESKUSER_TRIPLE})
endif()
