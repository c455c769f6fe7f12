/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * The component against the reference kernel, from C: a read outside the
 * kernel that keeps the thread's two holds, a host error translated, and
 * a host thread with an lwp of its own.
 */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stddef.h>
#include <string.h>

#include <vesk/veskuser_component.h>
#include <vesk/veskuser_errno.h>
#include <vesk/vkref.h>

#include "component.h"
#include "harness.h"

static void *worker(void *arg)
{
	(void)arg;
	veskuser_component_kthread();
	check(veskuser_component_curlwp() != NULL, "a host thread's own lwp");
	veskuser_component_kthread_release();
	return NULL;
}

int main(int argc, char **argv)
{
	char buf[4];
	size_t done;
	pthread_t thread;
	int fd = harness_start(argc, argv);

	vkref_enter();
	vkref_lock();
	vkref_lock();
	check(component_read(fd, buf, sizeof buf, 0, &done) == 0 && done == 4 &&
	          memcmp(buf, "\177ELF", 4) == 0,
	      "the read outside the kernel");
	check(vkref_inside() && vkref_lock_holds() == 2, "back inside with both holds");
	check(component_read(-1, buf, sizeof buf, 0, &done) == VESK_EBADF,
	      "EBADF as the kernel numbers it");
	vkref_unlock();
	vkref_unlock();
	vkref_exit();

	check(pthread_create(&thread, NULL, worker, NULL) == 0 &&
	          pthread_join(thread, NULL) == 0,
	      "a host thread");
	return harness_end(fd);
}
