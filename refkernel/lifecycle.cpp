// SPDX-License-Identifier: BSD-2-Clause
// lifecycle.cpp - start, stop and statistics, and what a thread's exit or
// a fork leaves behind.
//
// `state_mutex` orders starts and stops and guards the fault count; it is
// never held while a fault is reported.  The table is installed by the
// first start only, so that it never changes while component calls may
// run.  A thread's exit is caught through a pthread key made by the first
// start, which costs a thread no allocation to arm, and deleted when the
// library goes, as its destructor goes with it.  Around a fork every
// mutex of the kernel is held, so that the child finds nothing caught
// mid-update; the child then keeps only the forking thread's share.

#include "vkref_int.h"
#include "veskuser_site.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <pthread.h>

namespace vkref {
namespace {

pthread_mutex_t state_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t once = PTHREAD_ONCE_INIT;
pthread_key_t exit_key;
bool exit_key_made;  // by atomic builtins: the destructor may run beside entries
bool installed;
long long fault_count;

struct state_guard {
	state_guard() { pthread_mutex_lock(&state_mutex); }
	~state_guard() { pthread_mutex_unlock(&state_mutex); }
	state_guard(const state_guard &) = delete;
	state_guard &operator=(const state_guard &) = delete;
};

// A host thread that ends must leave nothing behind in the kernel.  Both
// faults are reported, then reclaimed so that the kernel stays usable.
void thread_ended(void *)
{
	const errno_keeper keep;
	self.watched = false;
	if (self.cur != nullptr) {
		fault("thread exit", "host thread exited with an lwp (process %d) "
		      "still current", static_cast<int>(lwp_pid(self.cur)));
		lwp_release_current();
	}
	if (self.inside) {
		fault("thread exit", "host thread exited inside the kernel "
		      "holding %d lock(s)", self.lock_depth);
		drop_locks();
		self.inside = false;
		give_cpu();
	} else {
		drop_kept_cpu();  // no fault: it stepped out
	}
	stall_left();
}

void before_fork()
{
	pthread_mutex_lock(&state_mutex);
	lwps_lock();
	sleep_lock_all();
	chaos_lock_all();
	stall_lock_all();
}

void parent_after_fork()
{
	stall_unlock_all();
	chaos_unlock_all();
	sleep_unlock_all();
	lwps_unlock();
	pthread_mutex_unlock(&state_mutex);
}

void child_after_fork()
{
	cpus_after_fork();
	biglock_after_fork();
	sleep_after_fork();
	lwps_after_fork();
	chaos_after_fork();
	stall_after_fork();
	pthread_mutex_unlock(&state_mutex);
}

void set_up()
{
	if (pthread_key_create(&exit_key, thread_ended) == 0)
		__atomic_store_n(&exit_key_made, true, __ATOMIC_RELEASE);
	pthread_atfork(before_fork, parent_after_fork, child_after_fork);
}

// At exit, or when a plugin that carries the kernel is unloaded: no
// thread's end may call into code that is gone.
__attribute__((destructor)) void drop_exit_key()
{
	if (__atomic_exchange_n(&exit_key_made, false, __ATOMIC_ACQ_REL))
		(void)pthread_key_delete(exit_key);
}

// A stop refused for lwps still alive says where the first was taken, as
// checked mode says where a misuse was made.
void refuse_for_lwps(long long lwps)
{
	std::uintptr_t site = 0;
	long tid = 0;
	char where[320] = "";
	if (first_lwp_alive(site, tid)) {
		char name[256];
		vkref_site::site_name(site, name, sizeof name);
		if (site != 0)
			std::snprintf(where, sizeof where, "; the first taken by "
				      "veskuser_component_kthread (at %s, thread %ld)",
				      name, tid);
		else
			std::snprintf(where, sizeof where, "; the first taken on "
				      "thread %ld", tid);
	}
	fault("vkref_stop", "shutdown refused: %lld lwp(s) still alive%s", lwps,
	      where);
}

}  // namespace

void watch_exit()
{
	// Fails softly: a key made this early sits in the thread's own block,
	// and a thread that cannot be watched is tried again next entry.
	if (__atomic_load_n(&exit_key_made, __ATOMIC_ACQUIRE) &&
	    pthread_setspecific(exit_key, &self) == 0)
		self.watched = true;
}

void note_fault()
{
	const state_guard g;
	fault_count++;
}

}  // namespace vkref

using vkref::self;

extern "C" {

int vkref_start(int cpus)
{
	const vkref::errno_keeper keep;
	if (cpus < 1 || cpus > VKREF_MAX_CPUS)
		return EINVAL;
	pthread_once(&vkref::once, vkref::set_up);
	const vkref::state_guard g;
	if (vkref::kernel_running())
		return EBUSY;
	if (!vkref::installed) {
		if (const int rc = veskuser_init(VESKUSER_VERSION,
						 &vkref::entry_points()))
			return rc;
		vkref::installed = true;
	}
	vkref::lwps_start();
	vkref::fault_count = 0;
	vkref::stall_start();
	vkref::chaos_start(cpus);
	vkref::cpus_start(cpus);
	return 0;
}

int vkref_stop(void)
{
	const vkref::errno_keeper keep;
	int busy = 0, asleep = 0;
	long long alive = 0;
	{
		const vkref::state_guard g;
		if (!vkref::kernel_running())
			return EINVAL;
		// Nothing changes unless the stop will succeed, but for a CPU
		// kept for a thread outside that comes back in meanwhile: the
		// CPUs taken back from the others are simply free.
		busy = vkref::cpus_busy();
		asleep = vkref::sleepers();
		alive = vkref::lwps_alive();
		if (busy == 0 && asleep == 0 && alive == 0 &&
		    (busy = vkref::cpus_stop()) == 0) {
			vkref::chaos_stop();
			return 0;
		}
	}
	if (busy != 0)
		vkref::fault("vkref_stop", "shutdown refused: %d thread(s) inside "
			     "the kernel or on their way in", busy);
	else if (asleep != 0)
		vkref::fault("vkref_stop", "shutdown refused: %d thread(s) asleep",
			     asleep);
	else
		vkref::refuse_for_lwps(alive);
	return EBUSY;
}

int vkref_chaos(unsigned long long seed)
{
	const vkref::errno_keeper keep;
	const vkref::state_guard g;
	if (vkref::kernel_running())
		return EBUSY;
	return vkref::chaos_ask(seed);
}

unsigned long long vkref_chaos_seed(void)
{
	return vkref::chaos_seed();
}

void vkref_get_stats(struct vkref_stats *s)
{
	const vkref::errno_keeper keep;
	if (s == nullptr)
		return;
	const vkref::state_guard g;
	const vkref::cpu_counts c = vkref::cpus_count();
	s->ncpu = c.ncpu;
	s->running = c.running;
	s->inside = c.inside;
	s->waiting = std::max(c.entrants - c.inside - c.kept, 0);
	s->inside_max = c.inside_max;
	s->lwps_alive = vkref::lwps_alive();
	s->lwps_created = vkref::lwps_created();
	s->faults = vkref::fault_count;
	s->sleeping = vkref::sleepers();
}

}  // extern "C"

#if defined(VKREF_SHARED)
// For programs built against the struct before `sleeping` was added: it is
// filled as it was then, and not a byte past its end.
namespace {
struct stats_0_2 {
	int ncpu, running, inside, waiting, inside_max;
	long long lwps_alive, lwps_created, faults;
};
}  // namespace

extern "C" __attribute__((visibility("default"))) void
compat_vkref_get_stats_0_2(stats_0_2 *old);
__asm__(".symver compat_vkref_get_stats_0_2,vkref_get_stats@VKREF_0.2");

extern "C" void compat_vkref_get_stats_0_2(stats_0_2 *old)
{
	if (old == nullptr)
		return;
	struct vkref_stats s;
	vkref_get_stats(&s);
	*old = {s.ncpu, s.running, s.inside, s.waiting, s.inside_max,
		s.lwps_alive, s.lwps_created, s.faults};
}
#endif
