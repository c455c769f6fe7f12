// The reference kernel.  One instance per process, as the upcall table is.

#include "vkref.h"

#include <vesk/veskuser_errno.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_set>

// The kernel's thread context.  Components see only the pointer.
struct lwp {
	pid_t pid;
	bool current;  // some thread has it current; under state_mutex
};

namespace {

// Every entry point leaves the host's errno as it found it, so a component
// that reads errno after stepping back in sees what its own host call set.
struct errno_keeper {
	int saved = errno;
	errno_keeper() = default;
	errno_keeper(const errno_keeper &) = delete;
	errno_keeper &operator=(const errno_keeper &) = delete;
	~errno_keeper() { errno = saved; }
};

void default_handler(const char *entry, const char *fault)
{
	std::fprintf(stderr, "vkref: %s: %s\n", entry, fault);
	std::abort();
}

std::atomic<vkref_fault_handler> handler{default_handler};
std::atomic<long> fault_count;
std::atomic<bool> running;

// CPUs, lwps and counters.  Never held while a fault is reported, so a
// handler may call back into the kernel.
std::mutex state_mutex;
std::condition_variable cpu_freed;
int ncpu, free_cpus, inside_now, inside_max;
long lwps_created;
std::unordered_set<struct lwp *> live_lwps;

// The big kernel lock.  A thread holds the mutex once however deep its
// holds go; the depth is thread-local.
std::mutex big_lock;

__attribute__((format(printf, 2, 3)))
void fault(const char *entry, const char *fmt, ...)
{
	char msg[192];
	va_list ap;
	va_start(ap, fmt);
	std::vsnprintf(msg, sizeof msg, fmt, ap);
	va_end(ap);
	fault_count.fetch_add(1, std::memory_order_relaxed);
	handler.load()(entry, msg);
}

void take_cpu()
{
	std::unique_lock<std::mutex> g(state_mutex);
	cpu_freed.wait(g, [] { return free_cpus > 0; });
	free_cpus--;
	inside_max = std::max(inside_max, ++inside_now);
}

void give_cpu()
{
	{
		const std::lock_guard<std::mutex> g(state_mutex);
		free_cpus++;
		inside_now--;
	}
	cpu_freed.notify_one();
}

struct thread_state {
	bool inside = false;
	int holds = 0;
	struct lwp *cur = nullptr;

	thread_state() = default;
	thread_state(const thread_state &) = delete;
	thread_state &operator=(const thread_state &) = delete;
	~thread_state();

	void drop_locks()
	{
		if (holds > 0)
			big_lock.unlock();
		holds = 0;
	}
	void retake_locks(int n)
	{
		if (n > 0)
			big_lock.lock();
		holds = n;
	}
	void step_out()
	{
		drop_locks();
		inside = false;
		give_cpu();
	}
};

thread_local thread_state self;

void free_lwp(struct lwp *l)
{
	{
		const std::lock_guard<std::mutex> g(state_mutex);
		live_lwps.erase(l);
	}
	delete l;
}

// A host thread that ends must leave nothing behind in the kernel.  Both
// faults are reported, then reclaimed so that the kernel stays usable.
thread_state::~thread_state()
{
	if (cur != nullptr) {
		fault("thread exit", "host thread exited with an lwp (process %d) "
		      "still current", static_cast<int>(cur->pid));
		free_lwp(cur);
		cur = nullptr;
	}
	if (inside) {
		fault("thread exit", "host thread exited inside the kernel "
		      "holding %d lock(s)", holds);
		step_out();
	}
}

bool check_running(const char *entry)
{
	if (running.load(std::memory_order_acquire))
		return true;
	fault(entry, "the kernel is not running");
	return false;
}

bool check_inside(const char *entry)
{
	if (!check_running(entry))
		return false;
	if (self.inside)
		return true;
	fault(entry, "called outside the kernel's scheduling context");
	return false;
}

bool enter(const char *entry)
{
	if (!check_running(entry))
		return false;
	if (self.inside) {
		fault(entry, "entered while already inside the kernel");
		return false;
	}
	take_cpu();
	self.inside = true;
	return true;
}

void leave(const char *entry)
{
	if (!check_inside(entry))
		return;
	if (self.holds > 0) {
		fault(entry, "left the kernel holding %d lock(s); dropped",
		      self.holds);
	}
	self.step_out();
}

// --- Entry points ---

void hyp_schedule()
{
	const errno_keeper keep;
	enter("hyp_schedule");
}

void hyp_unschedule()
{
	const errno_keeper keep;
	leave("hyp_unschedule");
}

void hyp_backend_unschedule(int, int *nlocks, void *)
{
	const errno_keeper keep;
	static const char entry[] = "hyp_backend_unschedule";
	if (nlocks == nullptr) {
		fault(entry, "null lock count pointer");
		return;
	}
	*nlocks = 0;  // always written, even when refused
	if (!check_inside(entry))
		return;
	*nlocks = self.holds;
	self.step_out();
}

void hyp_backend_schedule(int nlocks, void *)
{
	const errno_keeper keep;
	static const char entry[] = "hyp_backend_schedule";
	if (nlocks < 0 || nlocks > VKREF_MAX_LOCKS) {
		fault(entry, "%s lock count %d; entering with none",
		      nlocks < 0 ? "negative" : "absurd", nlocks);
		nlocks = 0;
	}
	if (enter(entry))
		self.retake_locks(nlocks);
}

void hyp_lwproc_switch(struct lwp *l)
{
	const errno_keeper keep;
	static const char entry[] = "hyp_lwproc_switch";
	if (!check_inside(entry))
		return;
	if (l == self.cur)
		return;
	{
		std::unique_lock<std::mutex> g(state_mutex);
		if (l != nullptr && live_lwps.count(l) == 0) {
			g.unlock();
			fault(entry, "lwp %p is not alive: released, or owned "
			      "by no process", static_cast<void *>(l));
			return;
		}
		if (l != nullptr && l->current) {
			g.unlock();
			fault(entry, "lwp %p is current on another thread",
			      static_cast<void *>(l));
			return;
		}
		if (self.cur != nullptr)
			self.cur->current = false;
		if (l != nullptr)
			l->current = true;
	}
	self.cur = l;  // null: no current lwp
}

void hyp_lwproc_release()
{
	const errno_keeper keep;
	static const char entry[] = "hyp_lwproc_release";
	if (!check_inside(entry))
		return;
	if (self.cur == nullptr) {
		fault(entry, "no current lwp to release");
		return;
	}
	free_lwp(self.cur);
	self.cur = nullptr;
}

int hyp_lwproc_newlwp(pid_t pid)
{
	const errno_keeper keep;
	if (!check_inside("hyp_lwproc_newlwp"))
		return VESK_EINVAL;
	if (pid != 0)  // process 0 is the only one this kernel has
		return VESK_ESRCH;
	auto *l = new (std::nothrow) lwp{pid, true};
	if (l == nullptr)
		return VESK_ENOMEM;
	{
		const std::lock_guard<std::mutex> g(state_mutex);
		try {
			live_lwps.insert(l);
		} catch (const std::bad_alloc &) {
			delete l;
			return VESK_ENOMEM;
		}
		lwps_created++;
		if (self.cur != nullptr)
			self.cur->current = false;
	}
	self.cur = l;
	return 0;
}

struct lwp *hyp_lwproc_curlwp()
{
	const errno_keeper keep;
	check_inside("hyp_lwproc_curlwp");
	return self.cur;
}

// The slots the component module does not call.
int hyp_lwproc_rfork(void *, int, const char *) { return VESK_ENOTSUP; }
int hyp_syscall(int, void *, long *) { return VESK_ENOTSUP; }
void hyp_lwpexit() {}
void hyp_execnotify(const char *) {}
pid_t hyp_getpid() { return self.cur != nullptr ? self.cur->pid : 0; }

const struct veskuser_hyperup entry_points = {
    .hyp_schedule = hyp_schedule,
    .hyp_unschedule = hyp_unschedule,
    .hyp_backend_unschedule = hyp_backend_unschedule,
    .hyp_backend_schedule = hyp_backend_schedule,
    .hyp_lwproc_switch = hyp_lwproc_switch,
    .hyp_lwproc_release = hyp_lwproc_release,
    .hyp_lwproc_rfork = hyp_lwproc_rfork,
    .hyp_lwproc_newlwp = hyp_lwproc_newlwp,
    .hyp_lwproc_curlwp = hyp_lwproc_curlwp,
    .hyp_syscall = hyp_syscall,
    .hyp_lwpexit = hyp_lwpexit,
    .hyp_execnotify = hyp_execnotify,
    .hyp_getpid = hyp_getpid,
    .hyp__extra = {},
};

}  // namespace

extern "C" {

int vkref_start(int cpus)
{
	if (cpus < 1 || cpus > VKREF_MAX_CPUS)
		return EINVAL;
	{
		const std::lock_guard<std::mutex> g(state_mutex);
		if (running.load())
			return EBUSY;
		ncpu = free_cpus = cpus;
		inside_now = inside_max = 0;
		lwps_created = 0;
		fault_count = 0;
	}
	if (const int rc = veskuser_init(VESKUSER_VERSION, &entry_points))
		return rc;
	running.store(true, std::memory_order_release);
	return 0;
}

int vkref_stop(void)
{
	int inside;
	std::size_t alive;
	{
		const std::lock_guard<std::mutex> g(state_mutex);
		if (!running.load())
			return EINVAL;
		inside = inside_now;
		alive = live_lwps.size();
		if (inside == 0 && alive == 0) {
			running.store(false, std::memory_order_release);
			return 0;
		}
	}
	if (inside > 0)
		fault("vkref_stop", "shutdown refused: %d thread(s) inside the "
		      "kernel", inside);
	else
		fault("vkref_stop", "shutdown refused: %zu lwp(s) still alive",
		      alive);
	return EBUSY;
}

void vkref_set_fault_handler(vkref_fault_handler h)
{
	handler.store(h != nullptr ? h : default_handler);
}

void vkref_enter(void)
{
	const errno_keeper keep;
	enter("vkref_enter");
}

void vkref_exit(void)
{
	const errno_keeper keep;
	leave("vkref_exit");
}

void vkref_lock(void)
{
	const errno_keeper keep;
	if (!check_inside("vkref_lock"))
		return;
	if (self.holds == VKREF_MAX_LOCKS) {
		fault("vkref_lock", "more than %d holds", VKREF_MAX_LOCKS);
		return;
	}
	if (self.holds++ == 0)
		big_lock.lock();
}

void vkref_unlock(void)
{
	const errno_keeper keep;
	if (self.holds == 0) {
		fault("vkref_unlock", "the big kernel lock is not held");
		return;
	}
	if (--self.holds == 0)
		big_lock.unlock();
}

int vkref_lock_holds(void)
{
	return self.holds;
}

const struct veskuser_hyperup *vkref_hyperup(void)
{
	return &entry_points;
}

void vkref_get_stats(struct vkref_stats *s)
{
	const std::lock_guard<std::mutex> g(state_mutex);
	s->ncpu = ncpu;
	s->inside = inside_now;
	s->inside_max = inside_max;
	s->lwps_alive = static_cast<long>(live_lwps.size());
	s->lwps_created = lwps_created;
	s->faults = fault_count.load();
}

}  // extern "C"
