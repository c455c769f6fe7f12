/* SPDX-License-Identifier: BSD-2-Clause */
#ifndef BLOCKREAD_H
#define BLOCKREAD_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Read up to len bytes at off from the host file fd, stepping out of the
 * kernel for the read.  Called by kernel code, inside the kernel.  Returns
 * 0 or the kernel's error number; *done is the number of bytes read. */
int blockread(int fd, void *buf, size_t len, off_t off, size_t *done);

#ifdef __cplusplus
}
#endif

#endif
