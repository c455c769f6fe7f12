/* SPDX-License-Identifier: BSD-2-Clause */
/* The component under test: kernel code that reads a host file. */
#ifndef COMPONENT_H
#define COMPONENT_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Made inside the kernel: reads outside it, returns 0 or a VESK_E number. */
int component_read(int fd, void *buf, size_t len, off_t off, size_t *done);

#ifdef __cplusplus
}
#endif

#endif
