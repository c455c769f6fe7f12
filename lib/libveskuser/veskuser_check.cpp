// SPDX-License-Identifier: BSD-2-Clause
// Checked mode: entry points that stand in front of the kernel's.  They
// keep one record per host thread, report what is certainly a misuse of
// the component calls, and forward every call unchanged.  Nothing here is
// reached unless checked mode was asked for; the component module does
// not know it exists.  A report says where the misuse was made: the site
// of the component call, found by profile mode's site finder only when a
// report is made, but for what a thread may still hold when it ends,
// whose site is kept at the call that took it.

#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

#include <pthread.h>
#include <unistd.h>

#include <vesk/veskuser_component.h>

#include "veskuser_profile.h"
#include "veskuser_site.h"

namespace {

const char c_unschedule[] = "veskuser_component_unschedule";
const char c_schedule[] = "veskuser_component_schedule";
const char c_kthread[] = "veskuser_component_kthread";
const char c_curlwp[] = "veskuser_component_curlwp";
const char c_switchlwp[] = "veskuser_component_switchlwp";
const char c_release[] = "veskuser_component_kthread_release";

// One line, written at once, then stop: the program is already wrong.
void default_handler(const char *call, const char *fault)
{
	char line[640];
	int n = snprintf(line, sizeof line, "veskuser: %s: %s\n", call,
			      fault);
	if (n < 0)
		n = 0;
	if (static_cast<size_t>(n) >= sizeof line) {
		n = static_cast<int>(sizeof line - 1);
		line[n - 1] = '\n';
	}
	(void)!write(STDERR_FILENO, line, static_cast<size_t>(n));
	abort();
}

// Shared state is plain data, reached through atomic builtins rather than
// <atomic> where threads may meet on it: the library uses the C runtime
// only.

// Replaced by veskuser_check_set_handler, at any time and from any thread.
veskuser_check_handler handler = default_handler;
// Set by veskuser_check_enable, for every later veskuser_init.
bool wanted_by_call;
// Set by veskuser_init, while no component call runs.
struct veskuser_hyperup kernel;  // the kernel's own entry points
bool active;
// Every install starts a new generation; a record from an older one says
// nothing certain about the table now installed.
unsigned generation;
// Made by the first checked install; deleted when the library goes, as
// its destructor may go with it.
pthread_key_t exit_key;
bool exit_key_made;

// The component function behind a call's name, whose frame a static
// build's walk looks for.
uintptr_t component_of(const char *call)
{
	using veskuser_profile::address_of;
	if (call == c_unschedule)
		return address_of(veskuser_component_unschedule);
	if (call == c_schedule)
		return address_of(veskuser_component_schedule);
	if (call == c_kthread)
		return address_of(veskuser_component_kthread);
	if (call == c_curlwp)
		return address_of(veskuser_component_curlwp);
	if (call == c_switchlwp)
		return address_of(veskuser_component_switchlwp);
	if (call == c_release)
		return address_of(veskuser_component_kthread_release);
	return 0;
}

// Where a report is made: the site itself, when kept (0 if it could not
// be found), or the return address of the checking entry point that the
// call is in.
struct where {
	uintptr_t site, ra;
};
#define VESKUSER_HERE \
	(where{0, reinterpret_cast<uintptr_t>(__builtin_return_address(0))})

// The fault, then " (at SITE, thread TID)".  The report itself never
// changes errno, whatever the handler does.
__attribute__((format(printf, 3, 4))) void report(const char *call, where at,
						   const char *fmt, ...)
{
	const int saved = errno;
	const uintptr_t site =
	    at.site != 0 || at.ra == 0
		? at.site
		: veskuser_profile::site_now(component_of(call), at.ra);
	char fault[512], name[256];
	va_list ap;
	va_start(ap, fmt);
	const int n = vsnprintf(fault, sizeof fault, fmt, ap);
	va_end(ap);
	veskuser_site::site_name(site, name, sizeof name);
	if (n >= 0 && static_cast<size_t>(n) < sizeof fault)
		snprintf(fault + n, sizeof fault - static_cast<size_t>(n),
			 " (at %s, thread %ld)", name, static_cast<long>(gettid()));
	__atomic_load_n(&handler, __ATOMIC_ACQUIRE)(call, fault);
	errno = saved;
}

// What one host thread has open with the component calls.  Plain data, so
// that thread_local needs no C++ runtime to build or destroy it.
struct record {
	unsigned gen;
	bool out;          // stepped out; its cookie not handed back yet
	int nlocks;        // the count that stepping out returned
	long lwps;         // lwps from veskuser_component_kthread, unreleased
	// Open under older tables: that many hand-backs and releases pass
	// unreported, each once, and are not held against the thread's end.
	unsigned lost_cookies;
	long lost_lwps;
	const char *op;    // the thread-context call in progress
	uintptr_t out_site;  // where it stepped out, while out
	uintptr_t lwp_site;  // the last kthread that took an lwp it holds
	veskuser_profile::finder find;  // for those two
	bool enter_changed_errno;
	int errno_before, errno_after;
	bool watched;      // registered for the thread-exit check
};
// The default TLS model: initial-exec would mark the shared library as
// needing static TLS, which some C libraries cannot give a dlopened one,
// and the unchecked path reaches none of this.
thread_local record self;

// A record from an older table, made afresh for the one installed now:
// out of line, so that the record's size costs mine() nothing.
__attribute__((noinline)) void renew(record &r, unsigned g)
{
	record fresh{};
	fresh.gen = g;
	fresh.lost_cookies = r.lost_cookies + (r.out ? 1u : 0u);
	fresh.lost_lwps = r.lost_lwps + r.lwps;
	fresh.watched = r.watched;
	r = fresh;
}

record &mine()
{
	record &r = self;
	const unsigned g = __atomic_load_n(&generation, __ATOMIC_RELAXED);
	if (r.gen != g)
		renew(r, g);
	return r;
}

// The end of the thread that owns r: what it still holds is reported, once
// (the last thread to end calls exit too), and a record from a replaced
// table is left alone.
void ending(record &r)
{
	if (r.gen != __atomic_load_n(&generation, __ATOMIC_RELAXED) ||
	    !__atomic_load_n(&active, __ATOMIC_RELAXED))
		return;
	if (r.out)
		report(c_unschedule, where{r.out_site, 0},
		       "the host thread ended without handing "
		       "its cookie (%d lock(s)) back to "
		       "veskuser_component_schedule", r.nlocks);
	if (r.lwps > 0)
		report(c_kthread, where{r.lwp_site, 0},
		       "the host thread ended with %ld lwp(s) from "
		       "veskuser_component_kthread that it never released",
		       r.lwps);
	r.out = false;
	r.lwps = 0;
}

// Through the key: the record outlives the key's destructor.
void thread_ended(void *p) { ending(*static_cast<record *>(p)); }

// The thread that calls exit, or returns from main, runs no key
// destructors; it ends here instead (and so does the thread that unloads a
// plugin carrying the library, which can then hand nothing back).
void process_exiting(void *) { ending(self); }

void watch(record &r)
{
	if (!r.watched && __atomic_load_n(&exit_key_made, __ATOMIC_ACQUIRE))
		r.watched = pthread_setspecific(exit_key, &r) == 0;
}

void report_errno(const char *call, where at, const char *entry, int before,
		  int after)
{
	report(call, at, "the kernel's %s changed errno from %d to %d; entry "
	       "points must leave it as they found it", entry, before, after);
}

// What the checking entry points run on every call, as macros: the site
// is looked for only when a report is made, and so is the return address
// that the look needs, which would cost every call a register.
#define VESKUSER_CHECK_ERRNO(before, call, entry)                           \
	do {                                                                \
		const int after_ = errno;                                   \
		if (after_ != (before))                                     \
			report_errno(call, VESKUSER_HERE, entry, before, after_); \
	} while (0)

// The middle entry point of a thread-context call names the call, so a
// fault of the hyp_schedule before it is reported from here.
void enter_changed_errno(record &r, const char *call, where at)
{
	r.enter_changed_errno = false;
	report_errno(call, at, "hyp_schedule", r.errno_before, r.errno_after);
}
#define VESKUSER_BEGIN(r, call)                                             \
	do {                                                                \
		(r).op = call;                                              \
		if ((r).enter_changed_errno)                                \
			enter_changed_errno(r, call, VESKUSER_HERE);        \
	} while (0)

// The site of the component call that entered the calling entry point,
// kept for a report at the thread's end.
#define VESKUSER_KEEP_SITE(r, component)                                    \
	veskuser_profile::call_site(                                        \
	    (r).find, veskuser_profile::address_of(component),              \
	    __builtin_return_address(0), __builtin_dwarf_cfa(), false)

// --- The checking entry points ---

void chk_schedule()
{
	record &r = mine();
	const int before = errno;
	kernel.hyp_schedule();
	const int after = errno;
	r.enter_changed_errno = after != before;
	r.errno_before = before;
	r.errno_after = after;
}

void chk_unschedule()
{
	record &r = mine();
	const int before = errno;
	kernel.hyp_unschedule();
	VESKUSER_CHECK_ERRNO(before,
			     r.op != nullptr ? r.op : "veskuser_component",
			     "hyp_unschedule");
	r.op = nullptr;
}

void chk_backend_unschedule(int zero, int *nlocks, void *interlock)
{
	record &r = mine();
	const bool again = r.out;
	if (again)
		report(c_unschedule, VESKUSER_HERE,
		       "the thread already stepped out with %d "
		       "lock(s) and has not stepped back in with "
		       "veskuser_component_schedule", r.nlocks);
	const int before = errno;
	kernel.hyp_backend_unschedule(zero, nlocks, interlock);
	VESKUSER_CHECK_ERRNO(before, c_unschedule, "hyp_backend_unschedule");
	// Stepping out twice: the first cookie is the one still owed.
	if (!again) {
		r.out = true;
		r.nlocks = *nlocks;
		r.out_site = VESKUSER_KEEP_SITE(r, veskuser_component_unschedule);
		watch(r);
	}
}

void chk_backend_schedule(int nlocks, void *interlock)
{
	record &r = mine();
	if (!r.out) {
		if (r.lost_cookies > 0)
			r.lost_cookies--;
		else
			report(c_schedule, VESKUSER_HERE,
			       "no cookie to hand back: the thread "
			       "never stepped out with "
			       "veskuser_component_unschedule, already "
			       "stepped back in, or the cookie came from "
			       "another thread");
	} else if (nlocks != r.nlocks) {
		report(c_schedule, VESKUSER_HERE,
		       "the cookie carries %d lock(s), but this "
		       "thread's veskuser_component_unschedule returned %d",
		       nlocks, r.nlocks);
	}
	r.out = false;
	const int before = errno;
	kernel.hyp_backend_schedule(nlocks, interlock);
	VESKUSER_CHECK_ERRNO(before, c_schedule, "hyp_backend_schedule");
}

int chk_lwproc_newlwp(pid_t pid)
{
	record &r = mine();
	VESKUSER_BEGIN(r, c_kthread);
	const int before = errno;
	const int rc = kernel.hyp_lwproc_newlwp(pid);
	VESKUSER_CHECK_ERRNO(before, c_kthread, "hyp_lwproc_newlwp");
	if (rc != 0) {
		report(c_kthread, VESKUSER_HERE, "the kernel refused the new lwp: "
		       "hyp_lwproc_newlwp returned %d, which "
		       "veskuser_component_kthread cannot pass on", rc);
	} else {
		r.lwps++;
		r.lwp_site = VESKUSER_KEEP_SITE(r, veskuser_component_kthread);
		watch(r);
	}
	return rc;
}

struct lwp *chk_lwproc_curlwp()
{
	record &r = mine();
	VESKUSER_BEGIN(r, c_curlwp);
	const int before = errno;
	struct lwp *const l = kernel.hyp_lwproc_curlwp();
	VESKUSER_CHECK_ERRNO(before, c_curlwp, "hyp_lwproc_curlwp");
	return l;
}

void chk_lwproc_switch(struct lwp *l)
{
	record &r = mine();
	VESKUSER_BEGIN(r, c_switchlwp);
	const int before = errno;
	kernel.hyp_lwproc_switch(l);
	VESKUSER_CHECK_ERRNO(before, c_switchlwp, "hyp_lwproc_switch");
}

void chk_lwproc_release()
{
	record &r = mine();
	VESKUSER_BEGIN(r, c_release);
	if (r.lwps > 0)
		r.lwps--;
	else if (r.lost_lwps > 0)
		r.lost_lwps--;
	else
		report(c_release, VESKUSER_HERE, "the thread holds no lwp from "
		       "veskuser_component_kthread: it never took one, or "
		       "already released it");
	const int before = errno;
	kernel.hyp_lwproc_release();
	VESKUSER_CHECK_ERRNO(before, c_release, "hyp_lwproc_release");
}

const struct veskuser_hyperup checking = {
    .hyp_schedule = chk_schedule,
    .hyp_unschedule = chk_unschedule,
    .hyp_backend_unschedule = chk_backend_unschedule,
    .hyp_backend_schedule = chk_backend_schedule,
    .hyp_lwproc_switch = chk_lwproc_switch,
    .hyp_lwproc_release = chk_lwproc_release,
    .hyp_lwproc_rfork = nullptr,
    .hyp_lwproc_newlwp = chk_lwproc_newlwp,
    .hyp_lwproc_curlwp = chk_lwproc_curlwp,
    .hyp_syscall = nullptr,
    .hyp_lwpexit = nullptr,
    .hyp_execnotify = nullptr,
    .hyp_getpid = nullptr,
    .hyp__extra = {},
};

// At exit, or when a plugin that carries the library is unloaded (after
// its exit handlers): no thread's end may call into code that is gone.
__attribute__((destructor)) void drop_exit_key()
{
	if (__atomic_exchange_n(&exit_key_made, false, __ATOMIC_ACQ_REL))
		(void)pthread_key_delete(exit_key);
}

}  // namespace

extern "C" {

void veskuser__check_install(struct veskuser_hyperup *table)
{
	const int saved = errno;
	__atomic_fetch_add(&generation, 1u, __ATOMIC_RELAXED);
	const bool on =
	    veskuser__switch("VESKUSER_CHECK", wanted_by_call, "checked mode");
	__atomic_store_n(&active, on, __ATOMIC_RELAXED);
	if (on) {
		veskuser_profile::find_own_text();
		if (!__atomic_load_n(&exit_key_made, __ATOMIC_RELAXED) &&
		    pthread_key_create(&exit_key, thread_ended) == 0) {
			__atomic_store_n(&exit_key_made, true, __ATOMIC_RELEASE);
			// Tied to this object, not to whoever resolves atexit
			// (a sanitizer's runs it at exit, unloaded or not).
			// Should it fail, only the thread that calls exit
			// goes unchecked.
			(void)__cxa_atexit(process_exiting, nullptr,
					   &__dso_handle);
		}
		veskuser__stand_in_front(table, &checking, &kernel);
	}
	errno = saved;
}

void veskuser_check_enable(void)
{
	wanted_by_call = true;
}

veskuser_check_handler veskuser_check_set_handler(veskuser_check_handler h)
{
	return __atomic_exchange_n(&handler, h != nullptr ? h : default_handler,
				   __ATOMIC_ACQ_REL);
}

int veskuser_check_active(void)
{
	return __atomic_load_n(&active, __ATOMIC_RELAXED) ? 1 : 0;
}

}  // extern "C"
