// SPDX-License-Identifier: BSD-2-Clause
#include "fake_kernel.h"

#include <mutex>

#include <gtest/gtest.h>

namespace fake {
namespace {

// Guards both log and poison_count, since slots can run on several threads at once. It is not
// recursive, so a function that holds it must not call another one here that takes it.
std::mutex log_mutex;
std::vector<call> log;
int poison_count;

void record(slot s, int variant, std::intptr_t a0 = 0,
	    const void *a1 = nullptr, const void *il = nullptr)
{
	const std::lock_guard<std::mutex> g(log_mutex);
	// a1 is kept as an address to compare, not to read through: for backend_unschedule it is the
	// caller's nlocks, which may be gone by the time a test looks at the log.
	log.push_back({s, variant, a0, a1, il, std::this_thread::get_id()});
}

// One set of slot functions per variant, so a test can tell which table a
// call went through.
template <int V> struct slots {
	static void schedule() { record(slot::schedule, V); }
	static void unschedule() { record(slot::unschedule, V); }
	static void backend_unschedule(int zero, int *nlocks, void *il)
	{
		record(slot::backend_unschedule, V, zero, nlocks, il);
		*nlocks = my_script().nlocks;
	}
	static void backend_schedule(int nlocks, void *il)
	{
		record(slot::backend_schedule, V, nlocks, nullptr, il);
	}
	static void lwproc_switch(struct lwp *l)
	{
		record(slot::lwproc_switch, V, 0, l);
	}
	static void lwproc_release() { record(slot::lwproc_release, V); }
	static int lwproc_newlwp(pid_t pid)
	{
		record(slot::lwproc_newlwp, V, pid);
		return my_script().newlwp_result;
	}
	static struct lwp *lwproc_curlwp()
	{
		record(slot::lwproc_curlwp, V);
		return my_script().curlwp;
	}
};

// Fails the running test without stopping it, so the poison slots still have to return something.
void poisoned()
{
	{
		const std::lock_guard<std::mutex> g(log_mutex);
		poison_count++;
	}
	ADD_FAILURE() << "a slot the component module never calls was called";
}
// poisoned() returns void; the comma runs it first and then gives -1 as the result.
int poison_rfork(void *, int, const char *) { return poisoned(), -1; }
int poison_syscall(int, void *, long *) { return poisoned(), -1; }
void poison_lwpexit() { poisoned(); }
void poison_execnotify(const char *) { poisoned(); }
pid_t poison_getpid() { return poisoned(), -1; }

template <int V> struct veskuser_hyperup make_table()
{
	using s = slots<V>;
	struct veskuser_hyperup t = {
	    .hyp_schedule = s::schedule,
	    .hyp_unschedule = s::unschedule,
	    .hyp_backend_unschedule = s::backend_unschedule,
	    .hyp_backend_schedule = s::backend_schedule,
	    .hyp_lwproc_switch = s::lwproc_switch,
	    .hyp_lwproc_release = s::lwproc_release,
	    .hyp_lwproc_rfork = poison_rfork,
	    .hyp_lwproc_newlwp = s::lwproc_newlwp,
	    .hyp_lwproc_curlwp = s::lwproc_curlwp,
	    .hyp_syscall = poison_syscall,
	    .hyp_lwpexit = poison_lwpexit,
	    .hyp_execnotify = poison_execnotify,
	    .hyp_getpid = poison_getpid,
	    .hyp__extra = {},
	};
	// Junk that would crash if anything read it as a pointer.
	for (auto &p : t.hyp__extra)
		p = reinterpret_cast<void *>(std::uintptr_t{0xdeadbeef});
	return t;
}

}  // namespace

// Answers set on one thread are not seen by slots running on another: a new thread starts with
// zeros and a null lwp.
script &my_script()
{
	thread_local script s;
	return s;
}

struct veskuser_hyperup table(int variant)
{
	// A variant other than 0 gets table 1, so table(2) would log its calls as 1.
	return variant == 0 ? make_table<0>() : make_table<1>();
}

::testing::AssertionResult install(int variant)
{
	const struct veskuser_hyperup t = table(variant);
	if (const int rc = veskuser_init(VESKUSER_VERSION, &t))
		return ::testing::AssertionFailure()
		       << "veskuser_init refused the fake table: " << rc;
	// Comes after the init, so a call recorded during it is dropped too; a refused table leaves
	// the log as it was.
	clear();
	return ::testing::AssertionSuccess();
}

// Leaves the scripts alone: answers set before an install still hold after it.
void clear()
{
	const std::lock_guard<std::mutex> g(log_mutex);
	log.clear();
	poison_count = 0;
}

std::vector<call> calls()
{
	const std::lock_guard<std::mutex> g(log_mutex);
	// A copy made under the lock, so the caller can walk it while other threads go on recording.
	return log;
}

std::vector<call> calls_of(std::thread::id t)
{
	std::vector<call> mine;
	for (const call &c : calls())
		if (c.thread == t)
			mine.push_back(c);
	return mine;
}

int poisoned_calls()
{
	const std::lock_guard<std::mutex> g(log_mutex);
	return poison_count;
}

}  // namespace fake
