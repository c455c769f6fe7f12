# Shared by the per-architecture toolchain files: Debian's cross compilers
# for VESKUSER_TRIPLE, its target libraries, and qemu-user to run tests
# (VESKUSER_QEMU; empty where the target runs natively).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VESKUSER_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VESKUSER_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${VESKUSER_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(VESKUSER_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VESKUSER_QEMU} -L /usr/${VESKUSER_TRIPLE})
endif()
