/* SPDX-License-Identifier: BSD-2-Clause */
/* The do-nothing kernel of noop_kernel.h: no current lwp, no locks. */
#include "noop_kernel.h"

#include <stddef.h>

/* Stub entry points that ignore what they are passed and answer success, a count of 0 or a null
   lwp, and one function that puts them in a caller's table. */
static void nop(void) {}
/* Stores 0 so that the caller's count is not left unset. */
static void nop_backend_unschedule(int zero, int *nlocks, void *interlock)
{
	(void)zero;
	(void)interlock;
	*nlocks = 0;
}
static void nop_backend_schedule(int nlocks, void *interlock)
{
	(void)nlocks;
	(void)interlock;
}
static void nop_switch(struct lwp *l) { (void)l; }
static int nop_newlwp(pid_t pid)
{
	(void)pid;
	return 0;
}
static struct lwp *nop_curlwp(void) { return NULL; }

void noop_kernel_fill(struct veskuser_hyperup *t)
{
	/* One nop fills three slots, as they share a signature. */
	t->hyp_schedule = nop;
	t->hyp_unschedule = nop;
	t->hyp_backend_unschedule = nop_backend_unschedule;
	t->hyp_backend_schedule = nop_backend_schedule;
	t->hyp_lwproc_switch = nop_switch;
	t->hyp_lwproc_release = nop;
	t->hyp_lwproc_newlwp = nop_newlwp;
	t->hyp_lwproc_curlwp = nop_curlwp;
}
