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

/* The library builds with hidden visibility; this marks what it exports. */
#ifndef VESKUSER_API
#if defined(__GNUC__) || defined(__clang__)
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

/* The table layout veskuser_init() is asked to accept. */
#define VESKUSER_VERSION 1

/*
 * Kernel entry points.  Each acts on the calling host thread; none takes a
 * thread argument.  Slots the library does not call may be null.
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
 * Install the kernel's entry points: copies *hyp into the library's table.
 *
 * Call it before any component function, and never while component
 * functions may be running on another thread.  Returns 0, or a positive host
 * error number with the installed table left exactly as it was:
 *   EFAULT   hyp is null;
 *   ENOTSUP  version is not VESKUSER_VERSION;
 *   EINVAL   a slot the library calls is null (hyp_schedule, hyp_unschedule,
 *            hyp_backend_unschedule, hyp_backend_schedule, hyp_lwproc_switch,
 *            hyp_lwproc_release, hyp_lwproc_newlwp, hyp_lwproc_curlwp).
 * The other slots and hyp__extra may hold anything.
 */
VESKUSER_API int veskuser_init(int version, const struct veskuser_hyperup *hyp);

#ifdef __cplusplus
}
#endif

#endif /* VESK_VESKUSER_H */
