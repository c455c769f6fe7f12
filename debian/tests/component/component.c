/* SPDX-License-Identifier: BSD-2-Clause */
#define _POSIX_C_SOURCE 200809L
#include "component.h"

#include <errno.h>
#include <unistd.h>

#include <vesk/veskuser_component.h>

/* Leaves the kernel for the pread and re-enters with the same cookie, whether or not the read
   failed. */
int component_read(int fd, void *buf, size_t len, off_t off, size_t *done)
{
	void *cookie = veskuser_component_unschedule();
	ssize_t n = pread(fd, buf, len, off);
	/* Translated before re-entry, which could overwrite errno. */
	int error = n < 0 ? veskuser_component_errtrans(errno) : 0;
	veskuser_component_schedule(cookie);
	*done = n < 0 ? 0 : (size_t)n;
	return error;
}
