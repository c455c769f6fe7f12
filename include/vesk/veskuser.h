/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * veskuser.h - the upcall table through which libveskuser reaches the kernel.
 *
 * A kernel that runs inside a host process fills one struct veskuser_hyperup
 * with its entry points and hands it to veskuser_init() before any component
 * function is called.  The layout is shared ABI between the kernel and the
 * library: never reorder, retype or remove a slot; grow into hyp__extra.
 */
#ifndef VESK_VESKUSER_H
#define VESK_VESKUSER_H

#include <sys/types.h> /* pid_t */

/*
 * VESKUSER_API marks what the shared library exports.  A consumer may
 * predefine it; the library's own build (VESKUSER_BUILDING) may not, or it
 * would silently export nothing.  VESKUSER_STATIC, which the static
 * library and its packages define, leaves it empty: the archive's objects
 * then carry no default visibility into a consumer's shared object.
 */
#if defined(VESKUSER_BUILDING) && defined(VESKUSER_API)
#error "VESKUSER_API must not be predefined when building libveskuser"
#endif
#ifndef VESKUSER_API
#if defined(VESKUSER_STATIC)
#define VESKUSER_API
#elif defined(__GNUC__) || defined(__clang__)
#define VESKUSER_API __attribute__((visibility("default")))
#else
#define VESKUSER_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The kernel's thread context.  Only ever handled by pointer. */
struct lwp;

/*
 * The newest table layout this header describes.  Layouts only grow: each
 * new version names one or more elements of hyp__extra and keeps every
 * earlier slot where it was.  veskuser_init() accepts every version from 1
 * up to its own VESKUSER_VERSION, so a kernel built against an older
 * header keeps working with a newer library; it refuses a newer version
 * than it knows, whose slots it could not honour.
 */
#define VESKUSER_VERSION 1

/*
 * Kernel entry points.  Each acts on the calling host thread; none takes a
 * thread argument.  Slots the library does not call may be null.
 *
 * Every entry point leaves the host's errno as it found it: a component
 * that reads errno after stepping back into the kernel must see what its
 * own host call set.  Checked mode reports an entry point that changes it.
 */
struct veskuser_hyperup {
	/* Enter / leave the scheduling context, no lock count. */
	void (*hyp_schedule)(void);
	void (*hyp_unschedule)(void);
	/* Leave, dropping every kernel lock and storing their count in *nlocks
	 * (the first argument is always 0 from this library). */
	void (*hyp_backend_unschedule)(int, int *nlocks, void *interlock);
	/* Enter and retake nlocks kernel locks. */
	void (*hyp_backend_schedule)(int nlocks, void *interlock);
	/* Make l the calling thread's current lwp. */
	void (*hyp_lwproc_switch)(struct lwp *l);
	/* Release the calling thread's current lwp. */
	void (*hyp_lwproc_release)(void);
	int (*hyp_lwproc_rfork)(void *priv, int flags, const char *comm);
	/* Create an lwp in process pid and make it current; 0 or an error. */
	int (*hyp_lwproc_newlwp)(pid_t pid);
	/* The calling thread's current lwp, or null. */
	struct lwp *(*hyp_lwproc_curlwp)(void);
	int (*hyp_syscall)(int num, void *arg, long *retval);
	void (*hyp_lwpexit)(void);
	void (*hyp_execnotify)(const char *comm);
	pid_t (*hyp_getpid)(void);
	/* Reserved for growth; never read by this version. */
	void *hyp__extra[8];
};

/*
 * Install the kernel's entry points: copies the slots that table version
 * `version` defines from *hyp into the library's table.
 *
 * Call it before any component function, and never while component
 * functions may be running on another thread.  The six component calls
 * that reach the kernel, made before it, write "veskuser: <call> called
 * before veskuser_init()" to standard error and abort (SIGABRT);
 * veskuser_component_errtrans needs no kernel and works at any time.
 * Returns 0, or a positive host error number with the installed table
 * left exactly as it was:
 *   EFAULT   hyp is null;
 *   ENOTSUP  version is below 1 or newer than VESKUSER_VERSION;
 *   EINVAL   a slot the library calls is null (veskuser_init(3) lists them).
 * The other slots and hyp__extra may hold anything.
 */
VESKUSER_API int veskuser_init(int version, const struct veskuser_hyperup *hyp);

/*
 * Checked mode: veskuser_init() puts checking entry points in front of the
 * kernel's, which keep per-thread records, forward every call unchanged and
 * report certain misuse of the component calls (an unbalanced or foreign
 * cookie, a stretch outside begun twice, an lwp released without being
 * taken or never released, an lwp the kernel refused, an entry point that
 * changed errno).  veskuser_component(3) lists every report.
 *
 * It is on when the environment variable VESKUSER_CHECK is 1 at the time
 * of veskuser_init() (ignored in set-user-ID programs), or when
 * veskuser_check_enable() was called before it.
 */

/* Receives each report: the component call at fault and what was wrong.
 * The default writes "veskuser: <call>: <fault>" to standard error and
 * aborts; a handler that returns lets the call go on to the kernel. */
typedef void (*veskuser_check_handler)(const char *call, const char *fault);

/* Turn checked mode on for every later veskuser_init(). */
VESKUSER_API void veskuser_check_enable(void);

/* Set the report handler (null: the default); returns the previous one.
 * May be called at any time, from any thread. */
VESKUSER_API veskuser_check_handler
veskuser_check_set_handler(veskuser_check_handler handler);

/* 1 if the installed table is checked, else 0. */
VESKUSER_API int veskuser_check_active(void);

/*
 * Profile mode: veskuser_init() puts profiling entry points directly in
 * front of the kernel's (and checked mode's in front of those).  They time
 * each stretch out of the kernel, from veskuser_component_unschedule to
 * the matching veskuser_component_schedule, and each thread-context call,
 * by the component's call site, and fire the `veskuser` USDT probes where
 * the build has them.  A report goes to standard error at exit;
 * veskuser_profile(3) explains it.
 *
 * It is on when the environment variable VESKUSER_PROFILE is 1 at the time
 * of veskuser_init() (ignored in set-user-ID programs), or when
 * veskuser_profile_enable() was called before it; once on, it stays on for
 * the process.
 */

/* Turn profile mode on for every later veskuser_init(), and have the
 * report written at exit.  Returns 0, or a host error number (EAGAIN,
 * ENOMEM) when the profiler cannot be set up; profile mode is then off. */
VESKUSER_API int veskuser_profile_enable(void);

/* 1 if the installed table is profiled, else 0. */
VESKUSER_API int veskuser_profile_active(void);

/* Write the report now, to file descriptor fd.  Returns 0, or the host
 * error number of what failed: EBADF for a descriptor not open for
 * writing, EPIPE for a closed pipe (without raising SIGPIPE), ENOMEM. */
VESKUSER_API int veskuser_profile_report(int fd);

#ifdef __cplusplus
}
#endif

#endif /* VESK_VESKUSER_H */
