/* SPDX-License-Identifier: BSD-2-Clause */
#define _POSIX_C_SOURCE 200809L
#include "harness.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vesk/veskuser.h>
#include <vesk/veskuser_component.h>
#include <vesk/vkref.h>

/* Brackets a test program: harness_start brings up the kernel, check sets a sticky flag under the
   lock, and harness_end turns that flag into the exit status. It reads the flag without the lock,
   so threads that call check must have finished by then. */
static const char *prog;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int failed;

int harness_start(int argc, char **argv)
{
	int fd = open(argv[0], O_RDONLY);

	prog = argv[0];
	if (fd < 0 || vkref_start(2) != 0) {
		perror(prog);
		exit(1);
	}
	if (argc > 1 && strcmp(argv[1], "misuse") == 0) {
		veskuser_component_schedule(NULL);
		/* Reached only if the bad hand-back went unstopped, so status 0 here means the misuse was
		   missed. */
		exit(0);
	}
	return fd;
}

void check(int ok, const char *what)
{
	if (!ok) {
		pthread_mutex_lock(&lock);
		fprintf(stderr, "%s: FAILED: %s\n", prog, what);
		failed = 1;
		pthread_mutex_unlock(&lock);
	}
}

int harness_end(int fd)
{
	struct vkref_stats stats;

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
