/* SPDX-License-Identifier: BSD-2-Clause */
/* blockread.c - the component under test. */
#include "blockread.h"

#include <errno.h>
#include <unistd.h>

#include <vesk/veskuser_component.h>

int blockread(int fd, void *buf, size_t len, off_t off, size_t *done)
{
	void *cookie = veskuser_component_unschedule(); /* leave the kernel */
	ssize_t n = pread(fd, buf, len, off);           /* host work */
	int error = n < 0 ? veskuser_component_errtrans(errno) : 0;
	veskuser_component_schedule(cookie);            /* back in, same locks */

	*done = n < 0 ? 0 : (size_t)n;
	return error;
}
