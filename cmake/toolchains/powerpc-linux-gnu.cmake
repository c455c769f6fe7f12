# SPDX-License-Identifier: BSD-2-Clause
# powerpc-linux-gnu (32-bit big-endian), run under qemu-ppc.
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(VESKUSER_TRIPLE powerpc-linux-gnu)
set(VESKUSER_QEMU qemu-ppc)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
