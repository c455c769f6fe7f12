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

#ifdef __cplusplus
extern "C" {
#endif

/* The kernel's entry points: filled by veskuser_init(), then only read. */
extern VESKUSER_HIDDEN struct veskuser_hyperup veskuser__hyp;

/* Host errno value to the kernel's error number. */
VESKUSER_HIDDEN int veskuser__errtrans(int hosterr);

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

#ifdef __cplusplus
}
#endif

#endif /* VESKUSER_INT_H */
