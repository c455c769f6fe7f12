# SPDX-License-Identifier: BSD-2-Clause
# arm-linux-gnueabihf (32-bit little-endian, hard float), run under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VESKUSER_TRIPLE arm-linux-gnueabihf)
set(VESKUSER_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
