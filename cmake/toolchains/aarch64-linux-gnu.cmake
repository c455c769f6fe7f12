# SPDX-License-Identifier: BSD-2-Clause
# aarch64-linux-gnu (64-bit little-endian), run under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VESKUSER_TRIPLE aarch64-linux-gnu)
set(VESKUSER_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
