/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * veskuser_component.h - what component code calls.
 *
 * Component code serves the kernel but works on host threads with host
 * facilities.  These calls let it step out of the kernel's scheduling
 * context and back in, give a host thread a kernel thread context (lwp),
 * and translate host error numbers.  None of them reports a failure of its
 * own, and all may be called from any number of threads at once, once the
 * kernel has installed its table with veskuser_init().
 */
#ifndef VESK_VESKUSER_COMPONENT_H
#define VESK_VESKUSER_COMPONENT_H

#include <vesk/veskuser.h>

#ifdef __cplusplus
extern "C" {
#endif

/* --- Scheduling hand-off and error translation --- */

/*
 * Step the calling thread out of the kernel's scheduling context, releasing
 * every kernel lock it holds.  Call it from inside the kernel.  Returns an
 * opaque cookie that records the lock count; it owns nothing and is handed
 * back exactly once, to veskuser_component_schedule() on the same thread.
 */
VESKUSER_API void *veskuser_component_unschedule(void);

/*
 * Step the calling thread back into the kernel and retake as many locks as
 * the cookie records.  Call it from outside, with the cookie that
 * veskuser_component_unschedule() returned.  The cookie is not checked.
 */
VESKUSER_API void veskuser_component_schedule(void *cookie);

/*
 * The kernel's error number (<vesk/veskuser_errno.h>) for the host error
 * number hosterr, an errno value.  0 gives 0; a host number the kernel has
 * no name for, and any negative number, gives VESK_EIO.  It neither enters
 * nor leaves the kernel: call it from anywhere.
 */
VESKUSER_API int veskuser_component_errtrans(int hosterr);

/* --- Kernel thread context --- */

/*
 * Give the calling host thread a new lwp in process 0 as its current lwp.
 * Call it from outside the kernel; it enters for the operation and returns
 * outside.  Whether creating the lwp succeeded is not reported.
 */
VESKUSER_API void veskuser_component_kthread(void);

/*
 * The calling thread's current lwp, exactly as the kernel returns it (null
 * included).  Call it from outside the kernel.
 */
VESKUSER_API struct lwp *veskuser_component_curlwp(void);

/*
 * Make l the calling thread's current lwp; l is passed on unchecked, null
 * included.  Call it from outside the kernel.
 */
VESKUSER_API void veskuser_component_switchlwp(struct lwp *l);

/*
 * Release the calling thread's current lwp, ending the use that
 * veskuser_component_kthread() began.  Call it from outside the kernel.
 */
VESKUSER_API void veskuser_component_kthread_release(void);

#ifdef __cplusplus
}
#endif

#endif /* VESK_VESKUSER_COMPONENT_H */
