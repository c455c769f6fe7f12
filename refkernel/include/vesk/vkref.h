/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * vkref.h - a small reference kernel to run and test components against.
 *
 * Not part of libveskuser itself: libveskuser-refkernel, an optional part
 * of the package.  It supplies the kernel side of the upcall table with
 * real semantics: N virtual CPUs that bound how many host threads are
 * inside at once and go to waiting threads in the order of the tickets
 * they take as they start to wait (in turns, so that a short step out
 * keeps a thread's place; vkref(3) says what that order holds), one big
 * kernel lock that a thread inside may hold recursively, sleep and
 * wakeup, and lwps that belong to process 0.  Every misuse it can see is
 * reported through a fault handler, never silently absorbed; vkref(3)
 * lists each report.  It survives what test programs do: main returning
 * while threads still call in, fork() (the child keeps the forking
 * thread's share), and the host running out of memory.
 *
 * Stable: every function and constant declared here keeps its name,
 * signature and meaning within a major version; struct vkref_stats only
 * grows at its end, and a program built against an older one keeps
 * getting the older one.  The wording of fault messages may change; the
 * entry names passed to the handler do not.
 */
#ifndef VESK_VKREF_H
#define VESK_VKREF_H

#include <vesk/veskuser.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Most virtual CPUs a kernel may have, and most locks one thread may hold. */
#define VKREF_MAX_CPUS 4096
#define VKREF_MAX_LOCKS 65536

/*
 * Start the kernel with ncpu virtual CPUs and process 0.  The first start
 * installs its entry points with veskuser_init(); later starts reuse them,
 * so the table never changes while component calls may run.  Returns 0, or
 * a host error number: EINVAL if ncpu is out of 1..VKREF_MAX_CPUS, EBUSY
 * if it is running (of concurrent starts exactly one succeeds), or what
 * veskuser_init() refused with.
 */
int vkref_start(int ncpu);

/*
 * Shut the kernel down.  Returns 0; EINVAL if it is not running; EBUSY,
 * after reporting a fault, while any thread is inside, on its way in or
 * asleep, or any lwp is alive.  A refused stop changes nothing, but when a
 * thread comes in while it is taking back the CPUs kept for threads
 * outside: those it took stay free, and their threads queue for a CPU when
 * they come back.  A thread whose entry races a stop either gets in first,
 * and the stop refuses, or is refused with "the kernel is not running".
 */
int vkref_stop(void);

/*
 * Misuse reports: entry is the entry point or call that saw it, fault says
 * what was wrong.  The default handler prints both to stderr, with the
 * component call that reached the entry point where its name can be found,
 * and aborts.
 * A handler that returns lets the call go on as the kernel's recovery says
 * (the refused operation is not done).  Null restores the default.  The
 * handler may call back into the kernel; errno is restored after it.
 */
typedef void (*vkref_fault_handler)(const char *entry, const char *fault);
void vkref_set_fault_handler(vkref_fault_handler handler);
/*
 * Inside a fault handler: the component call that reached the faulting
 * entry point, the name the default handler prints in parentheses, or
 * null when none made the call or its name cannot be found.  Null outside
 * a handler.
 */
const char *vkref_fault_call(void);

/* Kernel-side code: enter and leave the kernel without a lock count. */
void vkref_enter(void);
void vkref_exit(void);
/* 1 if the calling thread is inside the kernel, else 0. */
int vkref_inside(void);

/* The big kernel lock: taken and dropped only inside, recursively. */
void vkref_lock(void);
void vkref_unlock(void);
/* How many holds the calling thread has on it (0 outside). */
int vkref_lock_holds(void);

/*
 * Sleep and wakeup, for kernel-side code that waits for an event.
 *
 * vkref_sleep is called inside the kernel.  It gives up the thread's CPU
 * and all its holds on the big kernel lock and sleeps until a
 * vkref_wakeup on wchan, or for timeout_ns nanoseconds (timeout_ns <= 0:
 * no timeout); then it takes a CPU and the same number of holds back.
 * Letting the holds go and falling asleep are one step as vkref_wakeup
 * sees them: a wakeup by a thread that took the big lock after the sleeper
 * let it go is never lost.  It may also return 0 early, as if woken
 * (chaos mode makes it do so): a caller looks at its condition again, in
 * a loop.  Returns 0 when woken, ETIMEDOUT on timeout, EDEADLK once a
 * stall it is part of has been reported (every thread in the kernel asleep
 * with no deadline for VKREF_STALL seconds, vkref(3)), EINVAL for a null
 * wchan; outside the kernel it reports a fault and returns EPERM.
 *
 * vkref_wakeup wakes every thread asleep on wchan and returns how many.
 * It may be called inside the kernel or outside it, from any thread; with
 * the big lock held, the woken threads run once the caller lets it go.
 */
int vkref_sleep(const void *wchan, long long timeout_ns);
int vkref_wakeup(const void *wchan);

/*
 * Chaos mode: at every point where the kernel decides who runs, it
 * decides from a seed and its decisions before, to bring a component's
 * races out; the same seed runs the same schedule again, where the
 * component's threads meet only inside the kernel (vkref(3) says when).  vkref_chaos
 * asks for it at the next vkref_start (0: off, else the seed), over
 * VKREF_CHAOS in the environment; it returns 0, or EBUSY while the kernel
 * runs.  vkref_chaos_seed returns the seed in force while the kernel
 * runs, 0 when chaos mode is off.
 */
int vkref_chaos(unsigned long long seed);
unsigned long long vkref_chaos_seed(void);

/* The entry points, for calling them directly: a fault in a direct call
 * names no component call. */
const struct veskuser_hyperup *vkref_hyperup(void);

struct vkref_stats {
	int ncpu;                /* virtual CPUs */
	int running;             /* 1 between a start and a stop */
	int inside;              /* threads inside now */
	int waiting;             /* threads waiting for a CPU now */
	int inside_max;          /* most threads inside at once since start,
				    a CPU kept for one outside counted */
	long long lwps_alive;    /* lwps created and not yet released */
	long long lwps_created;  /* since start */
	long long faults;        /* misuse reports since start */
	int sleeping;            /* threads in vkref_sleep now */
};
void vkref_get_stats(struct vkref_stats *stats);

#ifdef __cplusplus
}
#endif

#endif /* VESK_VKREF_H */
