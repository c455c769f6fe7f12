/* SPDX-License-Identifier: BSD-2-Clause */
/* quickstart.c - the seven component calls, once each, in the order a
 * component makes them, against the reference kernel.  Prints one line
 * and exits 0 when each did what it says; otherwise names what did not
 * and exits 1. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

#include <vesk/veskuser_component.h>
#include <vesk/veskuser_errno.h>
#include <vesk/vkref.h>

static int failures;

static void check(int ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "quickstart: %s\n", what);
		failures++;
	}
}

int main(void)
{
	/* The reference kernel, with one virtual CPU, hands its entry points
	 * to veskuser_init(); a real kernel does the same at start-up. */
	if (vkref_start(1) != 0) {
		fputs("quickstart: cannot start the reference kernel\n", stderr);
		return 1;
	}

	/* Kernel code: inside the kernel, holding one kernel lock. */
	vkref_enter();
	vkref_lock();

	/* 1. Step out before blocking in the host: the locks are dropped,
	 *    their count kept in the cookie. */
	void *cookie = veskuser_component_unschedule();
	check(vkref_lock_holds() == 0, "locks held outside the kernel");

	/* Host work, here one that fails. */
	int fd = open("/nonexistent/quickstart", O_RDONLY);
	int host_error = errno;

	/* 2. The host's error number as the kernel numbers it. */
	int kernel_error = veskuser_component_errtrans(host_error);

	/* 3. Step back in: the same locks are retaken, and errno is the host
	 *    call's still. */
	veskuser_component_schedule(cookie);
	int errno_after = errno;
	check(fd < 0 && host_error == ENOENT,
	      "opening a missing path did not fail with ENOENT");
	check(kernel_error == VESK_ENOENT, "ENOENT did not become VESK_ENOENT");
	check(errno_after == ENOENT, "stepping back in changed errno");
	check(vkref_lock_holds() == 1, "the lock did not come back");

	vkref_unlock();
	vkref_exit();

	/* A host thread the component starts (here this one, now outside the
	 * kernel) serves the kernel as a kernel thread of its own: */

	/* 4. A kernel thread context (lwp) of its own, in process 0. */
	veskuser_component_kthread();

	/* 5. Which lwp the thread is now. */
	struct lwp *l = veskuser_component_curlwp();
	check(l != NULL, "no lwp after veskuser_component_kthread");

	/* 6. Make an lwp the current one: a thread that serves several
	 *    switches among them; here, to its own. */
	veskuser_component_switchlwp(l);
	check(veskuser_component_curlwp() == l, "switching did not take");

	/* 7. Hand the lwp back before the thread ends. */
	veskuser_component_kthread_release();
	check(veskuser_component_curlwp() == NULL,
	      "an lwp is current after the release");

	/* The kernel stops only when nothing is held. */
	check(vkref_stop() == 0, "the kernel refused to stop");
	if (failures != 0)
		return 1;
	puts("quickstart: the seven calls did what they say");
	return 0;
}
