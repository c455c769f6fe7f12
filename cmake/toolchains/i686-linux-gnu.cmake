# SPDX-License-Identifier: BSD-2-Clause
# i686-linux-gnu (32-bit little-endian).  Runs natively on an x86_64 kernel,
# with the cross package's loader and libraries instead of an emulator.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VESKUSER_TRIPLE i686-linux-gnu)
set(VESKUSER_QEMU "")
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-Wl,--dynamic-linker=/usr/${VESKUSER_TRIPLE}/lib/ld-linux.so.2 -Wl,-rpath,/usr/${VESKUSER_TRIPLE}/lib")
