/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * A kernel whose entry points do nothing, for tests that watch the
 * library and not a kernel: enough for veskuser_init to take the table.
 */
#ifndef VESKUSER_TEST_NOOP_KERNEL_H
#define VESKUSER_TEST_NOOP_KERNEL_H

#include <vesk/veskuser.h>

#ifdef __cplusplus
extern "C" {
#endif

/* `t` with every slot a version 1 kernel must fill; the rest untouched. */
void noop_kernel_fill(struct veskuser_hyperup *t);

#ifdef __cplusplus
}
#endif

#endif
