/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * veskuser_int.h - shared between the library's own modules; not installed.
 */
#ifndef VESKUSER_INT_H
#define VESKUSER_INT_H

#include <vesk/veskuser.h>

#if defined(__GNUC__) || defined(__clang__)
#define VESKUSER_HIDDEN __attribute__((visibility("hidden")))
#else
#define VESKUSER_HIDDEN
#endif

/*
 * Every entry point of the upcall record, in record order:
 * X(member, table version that added it, 1 if the library calls it).
 * veskuser_init, its tests and the manual read this list and no other.
 * A new slot takes the next element of hyp__extra and is appended here
 * with the version that adds it; VESKUSER_SLOTS_NEXT lets a test build a
 * library that already knows a later version.
 */
#ifndef VESKUSER_SLOTS_NEXT
#define VESKUSER_SLOTS_NEXT(X)
#endif
#ifndef VESKUSER_LATEST
#define VESKUSER_LATEST VESKUSER_VERSION
#endif
#define VESKUSER_SLOTS(X)                 \
	X(hyp_schedule, 1, 1)             \
	X(hyp_unschedule, 1, 1)           \
	X(hyp_backend_unschedule, 1, 1)   \
	X(hyp_backend_schedule, 1, 1)     \
	X(hyp_lwproc_switch, 1, 1)        \
	X(hyp_lwproc_release, 1, 1)       \
	X(hyp_lwproc_rfork, 1, 0)         \
	X(hyp_lwproc_newlwp, 1, 1)        \
	X(hyp_lwproc_curlwp, 1, 1)        \
	X(hyp_syscall, 1, 0)              \
	X(hyp_lwpexit, 1, 0)              \
	X(hyp_execnotify, 1, 0)           \
	X(hyp_getpid, 1, 0)               \
	VESKUSER_SLOTS_NEXT(X)

#ifdef __cplusplus
extern "C" {
#endif

/* The kernel's entry points: filled by veskuser_init(), then only read.
 * Until then every called slot says which call came too early. */
extern VESKUSER_HIDDEN struct veskuser_hyperup veskuser__hyp;

/* Host errno value to the kernel's error number. */
VESKUSER_HIDDEN int veskuser__errtrans(int hosterr);

/* An on/off switch in the environment variable `name`: true for "1",
 * by_call when unset, empty or "0"; any other value is reported on
 * standard error, naming `mode`, and counts as unset.  Ignored in
 * set-user-ID programs. */
VESKUSER_HIDDEN bool veskuser__switch(const char *name, bool by_call,
				      const char *mode);

/* veskuser_init hands the table it is about to install to these two, in
 * this order, so that the profiling entry points stand directly in front
 * of the kernel's (timing the kernel alone) and the checking ones in front
 * of those (checking that profiling leaves errno alone too).  Each puts
 * its entry points in when its mode is wanted. */
VESKUSER_HIDDEN void veskuser__profile_install(struct veskuser_hyperup *table);
VESKUSER_HIDDEN void veskuser__check_install(struct veskuser_hyperup *table);

/* Puts a mode's entry points in front of the table's: *behind gets the
 * table as it was, and every slot the library calls is taken from *front,
 * which forwards to *behind. */
static inline void veskuser__stand_in_front(struct veskuser_hyperup *table,
					    const struct veskuser_hyperup *front,
					    struct veskuser_hyperup *behind)
{
	*behind = *table;
#define VESKUSER_FRONT(slot, since, called) \
	if (called)                         \
		table->slot = front->slot;
	VESKUSER_SLOTS(VESKUSER_FRONT)
#undef VESKUSER_FRONT
}

/* Leave the scheduling context; the kernel stores the dropped lock count. */
static inline void veskkern_unsched(int *nlocks, void *interlock)
{
	veskuser__hyp.hyp_backend_unschedule(0, nlocks, interlock);
}

/* Re-enter it and retake nlocks locks. */
static inline void veskkern_sched(int nlocks, void *interlock)
{
	veskuser__hyp.hyp_backend_schedule(nlocks, interlock);
}

/*
 * The C runtime's exit handlers by object, which atexit stands on: one
 * registered for this object's own __dso_handle runs at exit, or when a
 * plugin carrying the static library is unloaded, whichever comes first.
 */
int __cxa_atexit(void (*f)(void *), void *arg, void *dso);
VESKUSER_HIDDEN extern void *__dso_handle;

#ifdef __cplusplus
}
#endif

#endif /* VESKUSER_INT_H */
