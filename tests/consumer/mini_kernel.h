/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * A kernel small enough to sit in a consumer's source: one CPU flag, a
 * lock count, one lwp.  consumer_check() installs it and makes all seven
 * component calls, returning how many checks failed.
 */
#ifndef VESKUSER_CONSUMER_MINI_KERNEL_H
#define VESKUSER_CONSUMER_MINI_KERNEL_H

#include <vesk/veskuser.h>
#include <vesk/veskuser_component.h>
#include <vesk/veskuser_errno.h>

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

struct lwp {
	int pid;
};

static int mk_inside, mk_locks, mk_faults;
static struct lwp mk_lwp, *mk_cur;

static void mk_schedule(void) { mk_faults += mk_inside++ != 0; }
static void mk_unschedule(void) { mk_faults += --mk_inside != 0; }
static void mk_backend_unschedule(int zero, int *nlocks, void *interlock)
{
	mk_faults += zero != 0 || interlock != NULL;
	*nlocks = mk_locks;
	mk_locks = 0;
	mk_unschedule();
}
static void mk_backend_schedule(int nlocks, void *interlock)
{
	mk_faults += interlock != NULL;
	mk_schedule();
	mk_locks = nlocks;
}
static void mk_lwproc_switch(struct lwp *l) { mk_cur = l; }
static void mk_lwproc_release(void)
{
	mk_faults += mk_cur != &mk_lwp;
	mk_cur = NULL;
}
static int mk_lwproc_newlwp(pid_t pid)
{
	mk_lwp.pid = (int)pid;
	mk_cur = &mk_lwp;
	return 0;
}
static struct lwp *mk_lwproc_curlwp(void) { return mk_cur; }

static inline void mk_fill(struct veskuser_hyperup *hyp)
{
	memset(hyp, 0, sizeof *hyp);
	hyp->hyp_schedule = mk_schedule;
	hyp->hyp_unschedule = mk_unschedule;
	hyp->hyp_backend_unschedule = mk_backend_unschedule;
	hyp->hyp_backend_schedule = mk_backend_schedule;
	hyp->hyp_lwproc_switch = mk_lwproc_switch;
	hyp->hyp_lwproc_release = mk_lwproc_release;
	hyp->hyp_lwproc_newlwp = mk_lwproc_newlwp;
	hyp->hyp_lwproc_curlwp = mk_lwproc_curlwp;
}

/* The hand-off and the four thread-context calls against the installed
 * mini kernel; returns how many checks failed. */
static inline int mk_exercise(void)
{
	int failed = 0;
	void *cookie;

	mk_inside = 1; /* kernel-side code holding three locks */
	mk_locks = 3;
	cookie = veskuser_component_unschedule();
	failed += cookie != (void *)(intptr_t)3 || mk_inside != 0;
	veskuser_component_schedule(cookie);
	failed += mk_locks != 3 || mk_inside != 1;

	mk_inside = 0; /* a host thread, outside the kernel */
	veskuser_component_kthread();
	failed += veskuser_component_curlwp() != &mk_lwp || mk_lwp.pid != 0;
	veskuser_component_switchlwp(NULL);
	failed += veskuser_component_curlwp() != NULL;
	veskuser_component_switchlwp(&mk_lwp);
	veskuser_component_kthread_release();
	failed += mk_cur != NULL || mk_inside != 0 || mk_faults != 0;
	return failed;
}

/* Install the mini kernel and make all seven calls. */
static inline int consumer_check(const char *who)
{
	struct veskuser_hyperup hyp;
	int failed, rc;

	mk_fill(&hyp);
	if ((rc = veskuser_init(VESKUSER_VERSION, &hyp)) != 0) {
		fprintf(stderr, "%s: veskuser_init: %s\n", who, strerror(rc));
		return 1;
	}
	failed = mk_exercise();
	failed += veskuser_component_errtrans(ENOENT) != VESK_ENOENT;
	printf("%s: all seven calls %s\n", who, failed ? "FAILED" : "ok");
	return failed;
}

#endif
