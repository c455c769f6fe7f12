// SPDX-License-Identifier: BSD-2-Clause
// Profile mode: entry points directly in front of the kernel's that time
// each stretch out of the kernel and each thread-context call, keyed by
// the component's call site, fire the `veskuser` USDT probes, and forward
// every call unchanged.  Nothing here is reached unless profile mode was
// asked for; the component module does not know it exists.  This file
// holds the records and the entry points that write them; the site and
// the report have files of their own (veskuser_profile.h).
//
// Invariant: an entry point forwards its call, arguments and result
// unchanged, leaves errno as it found it, and writes only its own thread's
// record, by the rules of veskuser_profile.h.  What it runs on every call
// is in this file or inline in that header, so that only a walk for the
// site costs a call into another file.

#include <vesk/veskuser_component.h>

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "veskuser_profile.h"

#ifdef VESKUSER_HAVE_SDT
#include <sys/sdt.h>
#define VESKUSER_PROBE0(name) STAP_PROBE(veskuser, name)
#define VESKUSER_PROBE1(name, a) STAP_PROBE1(veskuser, name, a)
#define VESKUSER_PROBE2(name, a, b) STAP_PROBE2(veskuser, name, a, b)
#else
#define VESKUSER_PROBE0(name) ((void)0)
#define VESKUSER_PROBE1(name, a) ((void)(a))
#define VESKUSER_PROBE2(name, a, b) ((void)(a), (void)(b))
#endif

namespace veskuser_profile {

// Shared with the report; changed only by atomics once set up.
record *records;
unsigned long threads_seen, threads_unprofiled, calls_lost;
bool active;

namespace {

// The calling thread's own state; no other thread reads it.  Plain data,
// so that thread_local needs no C++ runtime to build or destroy it.
struct thread_state {
	record *rec;        // null until the thread's first profiled call
	bool unprofiled;    // no record could be had for it
	bool out;           // a stretch is open
	int out_site;       // its site, or -1 when it is not recorded
	uint64_t out_at;
	uint64_t call_at;   // the thread-context call in progress
	int call_site;
	bool call_made;     // its kthread made an lwp
	int freed_from;     // its release released an lwp taken there
	uint32_t last;      // the site found last, tried first
};
// The default TLS model, as in checked mode: a dlopened plugin may link
// the shared library.
thread_local thread_state self;

thread_state fresh()
{
	thread_state t = {};
	t.out_site = t.call_site = t.freed_from = -1;
	return t;
}

// Set by veskuser__profile_install and veskuser_profile_enable.
struct veskuser_hyperup kernel;  // the entry points behind ours
bool wanted;                     // once set, for the process
// Done once for the process, under set_up_mutex, however many threads
// ask at once: the thread-exit key and the report at exit.
pthread_mutex_t set_up_mutex = PTHREAD_MUTEX_INITIALIZER;
bool set_up;
bool exit_key_made;              // until the library goes
pthread_key_t exit_key;

uint64_t now()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000000u +
	       static_cast<uint64_t>(ts.tv_nsec);
}

// --- The records ---

record *claim()
{
	for (record *r = peek(records); r != nullptr; r = r->next) {
		uint32_t free = 0;
		if (__atomic_load_n(&r->owned, __ATOMIC_RELAXED) == 0 &&
		    __atomic_compare_exchange_n(&r->owned, &free, 1u, false,
						__ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED))
			return r;
	}
	auto *r = static_cast<record *>(calloc(1, sizeof(record)));
	if (r == nullptr)
		return nullptr;
	r->owned = 1;
	r->next = __atomic_load_n(&records, __ATOMIC_RELAXED);
	while (!__atomic_compare_exchange_n(&records, &r->next, r, true,
					    __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
	}
	return r;
}

// The thread's end: its record goes back for the next new thread, with
// everything it counted.
void thread_ended(void *p)
{
	auto *r = static_cast<record *>(p);
	if (self.rec == r)
		self = fresh();
	put(r->owned, 0u);
}

// The calling thread's record, or null (and the call counted as lost).
record *mine(thread_state &t)
{
	if (t.rec == nullptr && !t.unprofiled) {
		const int saved = errno;
		t.last = 0;
		t.rec = claim();
		if (t.rec == nullptr) {
			t.unprofiled = true;
			__atomic_fetch_add(&threads_unprofiled, 1ul, __ATOMIC_RELAXED);
		} else {
			t.rec->own = owner_state{};
			t.rec->own.current = -1;
			__atomic_fetch_add(&threads_seen, 1ul, __ATOMIC_RELAXED);
			if (__atomic_load_n(&exit_key_made, __ATOMIC_ACQUIRE))
				(void)pthread_setspecific(exit_key, t.rec);
		}
		errno = saved;
	}
	if (t.rec == nullptr)
		__atomic_fetch_add(&calls_lost, 1ul, __ATOMIC_RELAXED);
	return t.rec;
}

// The slot in the thread's record of the site of a call of `component`,
// which entered the profiling entry point at `ra` with `cfa`, made on
// first use; -1 (and the call counted as lost) when the record is full or
// there is none.
int slot_of(thread_state &t, uintptr_t component, void *ra, void *cfa, uint8_t k)
{
	record *r = mine(t);
	if (r == nullptr)
		return -1;
	const uintptr_t pc = call_site(r->own.find, component, ra, cfa);
	const uint32_t n = r->nsites;  // written only by this thread
	if (t.last < n && r->sites[t.last].pc == pc && r->sites[t.last].kind == k)
		return static_cast<int>(t.last);
	for (uint32_t i = 0; i < n; i++)
		if (r->sites[i].pc == pc && r->sites[i].kind == k)
			return static_cast<int>(t.last = i);
	if (n == sites_per_record) {
		__atomic_fetch_add(&calls_lost, 1ul, __ATOMIC_RELAXED);
		return -1;
	}
	site &s = r->sites[n];
	s.pc = pc;
	s.kind = k;
	put(s.locks_max, INT32_MIN);
	put(r->nsites, n + 1);
	return static_cast<int>(t.last = n);
}

// In a profiling entry point: the slot of the site of the component call
// that made it.
#define VESKUSER_SLOT(t, component, k)                                      \
	slot_of(t, address_of(component), __builtin_return_address(0),      \
		__builtin_dwarf_cfa(), k)

void begin(site &s) { __atomic_store_n(&s.seq, s.seq + 1, __ATOMIC_RELAXED); }
void end(site &s) { put(s.seq, s.seq + 1); }

void add_time(site &s, int which, uint64_t ns)
{
	s.total[which].set(s.total[which].own() + ns);
	if (ns > s.max[which].own())
		s.max[which].set(ns);
	wide &b = s.hist[which][bucket_of(ns)];
	b.set(b.own() + 1);
}

void add_one(wide &w) { w.set(w.own() + 1); }

// --- The profiling entry points ---

void prof_backend_unschedule(int zero, int *nlocks, void *interlock)
{
	kernel.hyp_backend_unschedule(zero, nlocks, interlock);
	VESKUSER_PROBE1(unschedule, *nlocks);
	// Outside now: the walk costs the component, not the kernel.
	thread_state &t = self;
	if (!t.out) {
		t.out_site = VESKUSER_SLOT(t, veskuser_component_unschedule,
					   k_stretch);
		t.out = true;
		t.out_at = now();
	}
}

void prof_backend_schedule(int nlocks, void *interlock)
{
	const uint64_t in_at = now();
	VESKUSER_PROBE1(schedule, nlocks);
	kernel.hyp_backend_schedule(nlocks, interlock);
	const uint64_t wait = now() - in_at;
	VESKUSER_PROBE2(schedule__done, nlocks, wait);
	thread_state &t = self;
	if (t.out) {
		t.out = false;
		if (t.out_site >= 0) {
			site &s = t.rec->sites[t.out_site];
			begin(s);
			add_time(s, 0, in_at - t.out_at);
			add_time(s, 1, wait);
			if (nlocks > s.locks_max)
				put(s.locks_max, static_cast<int32_t>(nlocks));
			end(s);
		}
	}
}

// A thread-context call is hyp_schedule, the operation, hyp_unschedule:
// timed from the first to the end of the last, at the operation's site.
void prof_schedule()
{
	self.call_at = now();
	self.call_site = -1;
	self.freed_from = -1;
	self.call_made = false;
	kernel.hyp_schedule();
}

void prof_unschedule()
{
	kernel.hyp_unschedule();
	thread_state &t = self;
	if (t.call_site >= 0) {
		const uint64_t took = now() - t.call_at;
		site &s = t.rec->sites[t.call_site];
		begin(s);
		add_time(s, 0, took);
		if (t.call_made)
			add_one(s.made);
		end(s);
		t.call_site = -1;
	}
	if (t.freed_from >= 0) {
		site &from = t.rec->sites[t.freed_from];
		begin(from);
		add_one(from.freed);
		end(from);
		t.freed_from = -1;
	}
}

int prof_lwproc_newlwp(pid_t pid)
{
	thread_state &t = self;
	t.call_site = VESKUSER_SLOT(t, veskuser_component_kthread, k_kthread);
	const int rc = kernel.hyp_lwproc_newlwp(pid);
	VESKUSER_PROBE0(kthread);
	if (rc == 0 && t.call_site >= 0) {
		owner_state &o = t.rec->own;
		t.call_made = true;
		if (o.nfollowed < followed_lwps) {
			o.current = static_cast<int8_t>(o.nfollowed);
			o.lwps[o.nfollowed++] = {nullptr, false,
						 static_cast<uint8_t>(t.call_site)};
		} else {
			o.current = -1;
		}
	}
	return rc;
}

struct lwp *prof_lwproc_curlwp()
{
	thread_state &t = self;
	t.call_site = VESKUSER_SLOT(t, veskuser_component_curlwp, k_curlwp);
	struct lwp *const l = kernel.hyp_lwproc_curlwp();
	VESKUSER_PROBE1(curlwp, l);
	if (t.rec != nullptr) {
		owner_state &o = t.rec->own;
		if (o.current >= 0 && !o.lwps[o.current].known)
			o.lwps[o.current] = {l, true, o.lwps[o.current].site};
	}
	return l;
}

void prof_lwproc_switch(struct lwp *l)
{
	thread_state &t = self;
	t.call_site = VESKUSER_SLOT(t, veskuser_component_switchlwp, k_switchlwp);
	VESKUSER_PROBE1(switchlwp, l);
	kernel.hyp_lwproc_switch(l);
	if (t.rec != nullptr) {
		owner_state &o = t.rec->own;
		o.current = -1;
		for (int i = 0; i < o.nfollowed; i++)
			if (o.lwps[i].known && o.lwps[i].l == l)
				o.current = static_cast<int8_t>(i);
	}
}

void prof_lwproc_release()
{
	thread_state &t = self;
	t.call_site = VESKUSER_SLOT(t, veskuser_component_kthread_release, k_release);
	VESKUSER_PROBE0(kthread__release);
	kernel.hyp_lwproc_release();
	if (t.rec != nullptr && t.rec->own.current >= 0) {
		owner_state &o = t.rec->own;
		t.freed_from = o.lwps[o.current].site;
		o.lwps[o.current] = o.lwps[--o.nfollowed];
		o.current = -1;
	}
}

const struct veskuser_hyperup profiling = {
    .hyp_schedule = prof_schedule,
    .hyp_unschedule = prof_unschedule,
    .hyp_backend_unschedule = prof_backend_unschedule,
    .hyp_backend_schedule = prof_backend_schedule,
    .hyp_lwproc_switch = prof_lwproc_switch,
    .hyp_lwproc_release = prof_lwproc_release,
    .hyp_lwproc_rfork = nullptr,
    .hyp_lwproc_newlwp = prof_lwproc_newlwp,
    .hyp_lwproc_curlwp = prof_lwproc_curlwp,
    .hyp_syscall = nullptr,
    .hyp_lwpexit = nullptr,
    .hyp_execnotify = nullptr,
    .hyp_getpid = nullptr,
    .hyp__extra = {},
};

// A set-up that failed is tried again at the next request.
int set_up_once()
{
	if (__atomic_load_n(&set_up, __ATOMIC_ACQUIRE))
		return 0;
	pthread_mutex_lock(&set_up_mutex);
	int rc = 0;
	if (!__atomic_load_n(&set_up, __ATOMIC_RELAXED)) {
		find_own_text();
		rc = pthread_key_create(&exit_key, thread_ended);
		if (rc == 0 &&
		    __cxa_atexit(report_at_exit, nullptr, &__dso_handle) != 0) {
			pthread_key_delete(exit_key);
			rc = ENOMEM;
		}
		if (rc == 0) {
			__atomic_store_n(&exit_key_made, true, __ATOMIC_RELEASE);
			__atomic_store_n(&set_up, true, __ATOMIC_RELEASE);
		}
	}
	pthread_mutex_unlock(&set_up_mutex);
	return rc;
}

// At exit, or when a plugin that carries the library is unloaded: no
// thread's end may call into code that is gone.
__attribute__((destructor)) void drop_exit_key()
{
	if (__atomic_exchange_n(&exit_key_made, false, __ATOMIC_ACQ_REL))
		(void)pthread_key_delete(exit_key);
}

}  // namespace
}  // namespace veskuser_profile

using namespace veskuser_profile;

extern "C" {

void veskuser__profile_install(struct veskuser_hyperup *table)
{
	const int saved = errno;
	if (!__atomic_load_n(&wanted, __ATOMIC_RELAXED) &&
	    veskuser__switch("VESKUSER_PROFILE", false, "profile mode")) {
		if (const int rc = set_up_once()) {
			char line[128];
			const int n = snprintf(line, sizeof line,
					       "veskuser: profile mode cannot "
					       "be set up (%s); it is off\n",
					       strerror(rc));
			if (n > 0)
				(void)!write(STDERR_FILENO, line,
					     static_cast<size_t>(n));
		} else {
			__atomic_store_n(&wanted, true, __ATOMIC_RELAXED);
		}
	}
	const bool on = __atomic_load_n(&wanted, __ATOMIC_RELAXED);
	__atomic_store_n(&active, on, __ATOMIC_RELAXED);
	if (on)
		veskuser__stand_in_front(table, &profiling, &kernel);
	errno = saved;
}

int veskuser_profile_enable(void)
{
	const int saved = errno;
	const int rc = set_up_once();
	if (rc == 0)
		__atomic_store_n(&wanted, true, __ATOMIC_RELAXED);
	errno = saved;
	return rc;
}

int veskuser_profile_active(void)
{
	return __atomic_load_n(&active, __ATOMIC_RELAXED) ? 1 : 0;
}

}  // extern "C"
