# SPDX-License-Identifier: BSD-2-Clause
# s390x-linux-gnu (64-bit big-endian), run under qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(VESKUSER_TRIPLE s390x-linux-gnu)
set(VESKUSER_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
