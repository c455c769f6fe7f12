/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * The component against the reference kernel, from C: a read outside the
 * kernel that keeps the thread's locks, a host error translated, and a
 * host thread with an lwp of its own.  With argument "misuse" it hands
 * back a cookie it never had.
 */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <vesk/veskuser.h>
#include <vesk/veskuser_component.h>
#include <vesk/veskuser_errno.h>
#include <vesk/vkref.h>

#include "component.h"

static const char *prog;
static int failed;

static void check(int ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "%s: FAILED: %s\n", prog, what);
		failed = 1;
	}
}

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
	struct vkref_stats stats;
	int fd = open(argv[0], O_RDONLY);

	prog = argv[0];
	if (fd < 0 || vkref_start(2) != 0) {
		perror(prog);
		return 1;
	}
	if (argc > 1 && strcmp(argv[1], "misuse") == 0) {
		veskuser_component_schedule(NULL);
		return 0;
	}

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
	vkref_get_stats(&stats);
	check(stats.faults == 0 && stats.lwps_alive == 0, "no fault, no lwp left");
	check(vkref_stop() == 0, "the kernel stops");
	close(fd);
	if (failed)
		return 1;
	printf("%s: checked mode %s, all checks held\n", prog,
	       veskuser_check_active() ? "on" : "off");
	return 0;
}
