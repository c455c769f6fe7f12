/* SPDX-License-Identifier: BSD-2-Clause */
#ifndef VESKUSER_BENCH_NOOP_KERNEL_H
#define VESKUSER_BENCH_NOOP_KERNEL_H

#include <vesk/veskuser.h>

#include <cstdint>

// The table to install, and the pointer the direct path calls through.
extern struct veskuser_hyperup noop_table;
extern const struct veskuser_hyperup *direct_table;

#endif
