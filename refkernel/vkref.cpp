// The reference kernel.  One instance per process, as the upcall table is.

#include <vesk/vkref.h>

#include <vesk/veskuser_errno.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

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

// The CPUs, as one word: the top bit says the kernel is running, the rest
// counts entrants, the threads inside plus those on their way in.  Enter
// and stop decide on the same word, so a thread either gets in before a
// stop (which then refuses) or finds the kernel stopped, never both.  With
// n entrants and N CPUs, min(n, N) are inside and the rest wait in line.
constexpr std::uint32_t running_bit = 0x80000000u;
constexpr std::uint32_t count_mask = ~running_bit;
std::atomic<std::uint32_t> cpu_word;
std::atomic<int> ncpu{1};
std::atomic<int> inside_max;

// Threads waiting for a CPU are served in the order they came: each takes
// a ticket, and each CPU freed while threads wait grants the next ticket,
// to that ticket's holder and no one else.  Nobody starves, and only the
// thread that can go on is woken.  Sleepers wait on a slot of their own
// (ticket mod slot count); those near the front of the line spin instead,
// and the one `awake_depth` behind the grant is woken ahead of its turn,
// so that a hand-over seldom waits for a sleeping thread to be scheduled.
constexpr std::uint32_t awake_depth = 4;
constexpr int spin_rounds = 4096;
constexpr int arrival_spin_rounds = 1024;
constexpr std::size_t slot_count = 1024;
struct alignas(64) slot {
	std::atomic<std::uint32_t> bell{0};
	std::atomic<int> sleepers{0};  // so that a ring wakes only a sleeper
};
slot slots[slot_count];
std::atomic<std::uint32_t> tickets, grants;

// Sleep while *word is `seen`, and wake its sleepers: the futex itself on
// Linux, without the C++ library's spinning and yielding in front of it.
void sleep_on(std::atomic<std::uint32_t> &word, std::uint32_t seen)
{
#ifdef __linux__
	static_assert(sizeof word == sizeof(std::uint32_t));
	syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word),
		FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
#else
	word.wait(seen);
#endif
}

// The same, but for at most `us` microseconds.
void sleep_on_for(std::atomic<std::uint32_t> &word, std::uint32_t seen,
		  std::uint32_t us)
{
#ifdef __linux__
	const struct timespec limit = {0, static_cast<long>(us) * 1000};
	syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word),
		FUTEX_WAIT_PRIVATE, seen, &limit, nullptr, 0);
#else
	(void)word;
	(void)seen;
	std::this_thread::sleep_for(std::chrono::microseconds(us));
#endif
}

void wake_all(std::atomic<std::uint32_t> &word)
{
#ifdef __linux__
	syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word),
		FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
#else
	word.notify_all();
#endif
}

void relax()
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#elif defined(__aarch64__)
	asm volatile("yield");
#endif
}

// Wrap-safe: has ticket t been granted?
bool granted(std::uint32_t t)
{
	return static_cast<std::int32_t>(
		   grants.load(std::memory_order_acquire) - t) > 0;
}

// Both sides use sequentially consistent order: the ringer sees the
// sleeper count, or the sleeper sees the new bell.
void ring(std::uint32_t t)
{
	slot &s = slots[t % slot_count];
	s.bell.fetch_add(1);
	if (s.sleepers.load() > 0)
		wake_all(s.bell);  // rarely more than one sleeper per slot
}

// Turns.  While threads wait, a thread that has a CPU keeps it for a turn
// of `turn_trips` steps out or `turn_us`, whichever ends first: if it
// steps out during its turn, its CPU is kept for it, and if it comes back
// within `grace_us` it goes on without queueing.  Out longer, it loses the
// CPU to the line; once its turn is over, it gives the CPU up as it steps
// out.  A turn thus costs the line one hand-over however many round trips
// it holds, the line still moves in order, and every turn is worth the
// same number of round trips.
constexpr std::uint32_t turn_us = 1000, grace_us = 50;
constexpr int turn_trips = 256;

std::uint32_t now_us()
{
	return static_cast<std::uint32_t>(
	    std::chrono::duration_cast<std::chrono::microseconds>(
		std::chrono::steady_clock::now().time_since_epoch())
		.count());
}

// A CPU kept for a thread outside: its state, and since when (in
// microseconds, wrap-safe).
enum : std::uint32_t { hold_free, hold_filling, hold_kept, hold_taken };
struct hold {
	std::atomic<std::uint32_t> state{hold_free};
	std::atomic<std::uint32_t> since{0};
};
hold holds[VKREF_MAX_CPUS];
std::atomic<int> kept;  // CPUs kept now

void give_cpu();

// Give the line every CPU kept longer than the grace (or every one): each
// goes as if its thread had stepped out for good.
void take_back(bool every)
{
	const std::uint32_t now = now_us();
	const int cpus = ncpu.load(std::memory_order_relaxed);
	for (int i = 0; i < cpus; i++) {
		hold &h = holds[i];
		if (h.state.load(std::memory_order_acquire) != hold_kept ||
		    (!every && now - h.since.load(std::memory_order_relaxed) <=
				   grace_us))
			continue;
		std::uint32_t k = hold_kept;
		if (h.state.compare_exchange_strong(k, hold_taken,
						    std::memory_order_acq_rel)) {
			kept.fetch_sub(1, std::memory_order_relaxed);
			give_cpu();
		}
	}
}

// Spin for the grant of ticket t for up to `rounds`; true if it came.
// The first in line, while it waits, gives back CPUs kept too long.
bool spin_for(std::uint32_t t, int rounds)
{
	for (int i = 0; i < rounds; i++) {
		if (granted(t))
			return true;
		if (i % 256 == 255 && kept.load(std::memory_order_relaxed) > 0 &&
		    grants.load(std::memory_order_acquire) == t)
			take_back(false);
		relax();
	}
	return granted(t);
}

void wait_in_line()
{
	const std::uint32_t t = tickets.fetch_add(1, std::memory_order_acq_rel);
	slot &s = slots[t % slot_count];
	// A short wait is spun out wherever in line; a long one sleeps, and
	// is woken to spin again `awake_depth` grants before its turn.
	if (spin_for(t, arrival_spin_rounds))
		return;
	for (;;) {
		// Count in and read the bell before the last look, so that a
		// ring between the two is not missed.  The first in line sleeps
		// no longer than the grace, to take back kept CPUs.
		s.sleepers.fetch_add(1);
		const std::uint32_t bell = s.bell.load();
		if (!granted(t)) {
			if (grants.load(std::memory_order_acquire) == t)
				sleep_on_for(s.bell, bell, grace_us);
			else
				sleep_on(s.bell, bell);
		}
		s.sleepers.fetch_sub(1);
		if (spin_for(t, spin_rounds))
			return;
	}
}

void hand_over()
{
	const std::uint32_t g = grants.fetch_add(1, std::memory_order_acq_rel);
	ring(g);
	ring(g + 1);  // the new first in line watches the kept CPUs
	ring(g + awake_depth);
}

// Start, stop and the lwps.  Never held while a fault is reported, so a
// handler may call back into the kernel.
std::mutex state_mutex;
bool installed;
long long lwps_created;
long long fault_count;  // under state_mutex: 64-bit atomics need a library
			// on some 32-bit targets
std::unordered_set<struct lwp *> live_lwps;

// The big kernel lock.  A thread holds it once however deep its holds go;
// the depth is thread-local.  Its waiters hold a CPU, and the holder lets
// go whenever it steps out, so a waiter spins a while before it sleeps:
// the hand-over then costs no wake-up.
class kernel_lock {
public:
	void lock()
	{
		int expected = free_;
		if (word_.compare_exchange_strong(expected, held,
						  std::memory_order_acquire))
			return;
		for (int i = 0; i < spin_rounds; i++) {
			expected = free_;
			if (word_.load(std::memory_order_relaxed) == free_ &&
			    word_.compare_exchange_weak(expected, held,
							std::memory_order_acquire))
				return;
			relax();
		}
		// Sleep, marking the lock contended so its holder wakes us.
		while (word_.exchange(contended, std::memory_order_acquire) !=
		       free_)
			word_.wait(contended, std::memory_order_relaxed);
	}
	void unlock()
	{
		if (word_.exchange(free_, std::memory_order_release) == contended)
			word_.notify_one();
	}

private:
	static constexpr int free_ = 0, held = 1, contended = 2;
	std::atomic<int> word_{free_};
};
kernel_lock big_lock;

__attribute__((format(printf, 2, 3)))
void fault(const char *entry, const char *fmt, ...)
{
	char msg[192];
	va_list ap;
	va_start(ap, fmt);
	std::vsnprintf(msg, sizeof msg, fmt, ap);
	va_end(ap);
	{
		const std::lock_guard<std::mutex> g(state_mutex);
		fault_count++;
	}
	handler.load()(entry, msg);
}

void note_inside(int now)
{
	int seen = inside_max.load(std::memory_order_relaxed);
	while (now > seen && !inside_max.compare_exchange_weak(
				 seen, now, std::memory_order_relaxed)) {
	}
}

// Plain data, in static TLS, so that the entry points reach it without a
// call; the thread-exit check is a separate object, made on first entry.
struct thread_state {
	bool inside;
	bool watched;            // the exit check is armed
	int holds;
	int refused_enters;      // hyp_schedule calls refused, not yet left
	int kept;                // 1 + index of the CPU kept for it, or 0
	std::uint32_t turn_end;  // when its turn ends; 0 outside a turn
	int turn_left;           // steps out its turn still holds
	struct lwp *cur;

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
	void step_out();
};

thread_local thread_state self __attribute__((tls_model("initial-exec")));

// The CPU kept for this thread, if the line has not taken it back: true
// if the thread has it again.
bool reclaim_kept()
{
	hold &h = holds[self.kept - 1];
	self.kept = 0;
	std::uint32_t k = hold_kept;
	if (h.state.compare_exchange_strong(k, hold_free,
					    std::memory_order_acq_rel)) {
		kept.fetch_sub(1, std::memory_order_relaxed);
		return true;
	}
	h.state.store(hold_free, std::memory_order_release);  // taken back
	return false;
}

void start_turn(std::uint32_t now)
{
	self.turn_end = now + turn_us;
	self.turn_end += self.turn_end == 0;
	self.turn_left = turn_trips;
}

// Take a CPU, waiting in line if all are taken; false if not running.
bool take_cpu()
{
	if (self.kept != 0 && reclaim_kept())
		return true;  // back within the grace: the turn goes on
	// Counted in only while running, in one step: a stop sees either
	// this entrant or none, and a refused one leaves no trace.
	std::uint32_t before = cpu_word.load(std::memory_order_relaxed);
	do {
		if ((before & running_bit) == 0)
			return false;
	} while (!cpu_word.compare_exchange_weak(before, before + 1,
						 std::memory_order_acq_rel,
						 std::memory_order_relaxed));
	const int cpus = ncpu.load(std::memory_order_relaxed);
	if ((before & count_mask) < static_cast<std::uint32_t>(cpus)) {
		note_inside(static_cast<int>(before & count_mask) + 1);
		self.turn_end = 0;  // a turn starts if a line forms
		return true;
	}
	wait_in_line();
	note_inside(cpus);
	start_turn(now_us());
	return true;
}

void give_cpu()
{
	const std::uint32_t before =
	    cpu_word.fetch_sub(1, std::memory_order_acq_rel);
	if ((before & count_mask) >
	    static_cast<std::uint32_t>(ncpu.load(std::memory_order_relaxed)))
		hand_over();
}

// Stepping out while threads wait, within its turn: keep the CPU.
bool keep_cpu()
{
	const int cpus = ncpu.load(std::memory_order_relaxed);
	if ((cpu_word.load(std::memory_order_relaxed) & count_mask) <=
	    static_cast<std::uint32_t>(cpus))
		return false;  // nobody waits
	const std::uint32_t now = now_us();
	if (self.turn_end == 0) {
		start_turn(now);
	} else if (--self.turn_left <= 0 ||
		   static_cast<std::int32_t>(now - self.turn_end) >= 0) {
		self.turn_end = 0;  // the turn is over
		return false;
	}
	for (int i = 0; i < cpus; i++) {
		hold &h = holds[i];
		std::uint32_t f = hold_free;
		if (h.state.load(std::memory_order_relaxed) != hold_free ||
		    !h.state.compare_exchange_strong(f, hold_filling,
						     std::memory_order_acquire))
			continue;
		// Counted before it can be taken back, so the count never dips.
		kept.fetch_add(1, std::memory_order_relaxed);
		h.since.store(now, std::memory_order_relaxed);
		h.state.store(hold_kept, std::memory_order_release);
		self.kept = i + 1;
		return true;
	}
	return false;
}

void thread_state::step_out()
{
	drop_locks();
	inside = false;
	if (!keep_cpu())
		give_cpu();
}

struct exit_check {
	exit_check() = default;
	exit_check(const exit_check &) = delete;
	exit_check &operator=(const exit_check &) = delete;
	~exit_check();
};

void watch_exit()
{
	thread_local exit_check check;
	(void)check;
	self.watched = true;
}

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
exit_check::~exit_check()
{
	const errno_keeper keep;
	if (self.cur != nullptr) {
		fault("thread exit", "host thread exited with an lwp (process %d) "
		      "still current", static_cast<int>(self.cur->pid));
		free_lwp(self.cur);
		self.cur = nullptr;
	}
	if (self.inside) {
		fault("thread exit", "host thread exited inside the kernel "
		      "holding %d lock(s)", self.holds);
		self.step_out();
	}
	if (self.kept != 0 && reclaim_kept())
		give_cpu();  // a CPU kept for it: no fault, it stepped out
}

bool is_running()
{
	return (cpu_word.load(std::memory_order_acquire) & running_bit) != 0;
}

// A thread inside keeps the kernel running: stop refuses while it is.
bool check_inside(const char *entry)
{
	if (self.inside)
		return true;
	if (!is_running())
		fault(entry, "the kernel is not running");
	else
		fault(entry, "called outside the kernel's scheduling context");
	return false;
}

bool enter(const char *entry)
{
	if (self.inside) {
		fault(entry, "entered while already inside the kernel");
		return false;
	}
	if (!take_cpu()) {
		fault(entry, "the kernel is not running");
		return false;
	}
	self.inside = true;
	if (!self.watched)
		watch_exit();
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

// --- Sleep and wakeup ---

struct sleeper {
	const void *wchan;
	std::atomic<std::uint32_t> woken{0};
	sleeper *next = nullptr;
	sleeper **prev = nullptr;
};
constexpr std::size_t sleep_buckets = 64;
struct sleep_bucket {
	std::mutex m;
	sleeper *head = nullptr;
};
sleep_bucket buckets[sleep_buckets];
std::atomic<int> sleeping_now;

sleep_bucket &bucket_of(const void *wchan)
{
	return buckets[(reinterpret_cast<std::uintptr_t>(wchan) >> 4) %
		       sleep_buckets];
}

void unlink_sleeper(sleeper &s)
{
	*s.prev = s.next;
	if (s.next != nullptr)
		s.next->prev = s.prev;
	s.prev = nullptr;
}

// --- Entry points ---

void hyp_schedule()
{
	const errno_keeper keep;
	if (!enter("hyp_schedule"))
		self.refused_enters++;
}

void hyp_unschedule()
{
	const errno_keeper keep;
	// The leave that pairs with a refused enter: the thread stays where
	// it was, inside its outer context or outside.
	if (self.refused_enters > 0) {
		self.refused_enters--;
		return;
	}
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
	const errno_keeper keep;
	if (cpus < 1 || cpus > VKREF_MAX_CPUS)
		return EINVAL;
	const std::lock_guard<std::mutex> g(state_mutex);
	if (is_running())
		return EBUSY;
	// Once: the table must not change while component calls may run,
	// and a restart changes only the kernel's own state.
	if (!installed) {
		if (const int rc = veskuser_init(VESKUSER_VERSION, &entry_points))
			return rc;
		installed = true;
	}
	ncpu.store(cpus, std::memory_order_relaxed);
	inside_max.store(0, std::memory_order_relaxed);
	lwps_created = 0;
	fault_count = 0;
	cpu_word.fetch_or(running_bit, std::memory_order_acq_rel);
	return 0;
}

int vkref_stop(void)
{
	const errno_keeper keep;
	std::unique_lock<std::mutex> g(state_mutex);
	std::uint32_t word = cpu_word.load(std::memory_order_acquire);
	if ((word & running_bit) == 0)
		return EINVAL;
	// CPUs kept for threads outside are theirs no longer.
	take_back(true);
	word = cpu_word.load(std::memory_order_acquire);
	// lwps change only inside, so with nobody inside the count holds.
	const std::size_t alive = live_lwps.size();
	if (sleeping_now.load() != 0) {
		g.unlock();
		fault("vkref_stop", "shutdown refused: %d thread(s) asleep",
		      sleeping_now.load());
		return EBUSY;
	}
	if ((word & count_mask) == 0 && alive == 0 &&
	    cpu_word.compare_exchange_strong(word, 0, std::memory_order_acq_rel))
		return 0;
	g.unlock();
	if ((word & count_mask) != 0)
		fault("vkref_stop", "shutdown refused: %u thread(s) inside the "
		      "kernel or on their way in",
		      static_cast<unsigned>(word & count_mask));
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

int vkref_inside(void)
{
	return self.inside ? 1 : 0;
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

int vkref_sleep(const void *wchan, long long timeout_ns)
{
	const errno_keeper keep;
	if (wchan == nullptr)
		return EINVAL;
	if (!check_inside("vkref_sleep"))
		return EPERM;
	sleep_bucket &b = bucket_of(wchan);
	sleeper me;
	me.wchan = wchan;
	{
		const std::lock_guard<std::mutex> g(b.m);
		me.next = b.head;
		me.prev = &b.head;
		if (b.head != nullptr)
			b.head->prev = &me.next;
		b.head = &me;
		sleeping_now.fetch_add(1);
	}
	const int holds = self.holds;
	self.drop_locks();
	self.inside = false;
	give_cpu();
	const auto deadline = std::chrono::steady_clock::now() +
			      std::chrono::nanoseconds(timeout_ns);
	int rc = 0;
	for (;;) {
		if (timeout_ns > 0) {
			const auto left = deadline - std::chrono::steady_clock::now();
			if (left <= std::chrono::nanoseconds(0)) {
				rc = ETIMEDOUT;
			} else {
				const long long ns = std::chrono::duration_cast<
				    std::chrono::nanoseconds>(left).count();
				const struct timespec ts = {
				    static_cast<time_t>(ns / 1000000000),
				    static_cast<long>(ns % 1000000000)};
				syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&me.woken),
					FUTEX_WAIT_PRIVATE, 0, &ts, nullptr, 0);
			}
		} else {
			sleep_on(me.woken, 0);
		}
		const std::lock_guard<std::mutex> g(b.m);
		if (me.prev == nullptr) {
			rc = 0;
			break;
		}
		if (rc == ETIMEDOUT) {
			unlink_sleeper(me);
			sleeping_now.fetch_sub(1);
			break;
		}
	}
	take_cpu();
	self.inside = true;
	self.retake_locks(holds);
	return rc;
}

int vkref_wakeup(const void *wchan)
{
	const errno_keeper keep;
	if (wchan == nullptr)
		return 0;
	sleep_bucket &b = bucket_of(wchan);
	int n = 0;
	const std::lock_guard<std::mutex> g(b.m);
	for (sleeper *s = b.head; s != nullptr;) {
		sleeper *next = s->next;
		if (s->wchan == wchan) {
			unlink_sleeper(*s);
			sleeping_now.fetch_sub(1);
			s->woken.store(1);
			wake_all(s->woken);
			n++;
		}
		s = next;
	}
	return n;
}

const struct veskuser_hyperup *vkref_hyperup(void)
{
	return &entry_points;
}

void vkref_get_stats(struct vkref_stats *s)
{
	const errno_keeper keep;
	if (s == nullptr)
		return;
	const std::lock_guard<std::mutex> g(state_mutex);
	const std::uint32_t word = cpu_word.load(std::memory_order_acquire);
	const int cpus = ncpu.load(std::memory_order_relaxed);
	const int entrants = (word & running_bit) != 0
				 ? static_cast<int>(word & count_mask)
				 : 0;
	s->ncpu = cpus;
	s->running = (word & running_bit) != 0;
	s->inside = std::max(std::min(entrants, cpus) -
				 kept.load(std::memory_order_relaxed),
			     0);
	s->waiting = std::max(entrants - cpus, 0);
	s->inside_max = inside_max.load(std::memory_order_relaxed);
	s->lwps_alive = static_cast<long long>(live_lwps.size());
	s->lwps_created = lwps_created;
	s->faults = fault_count;
	s->sleeping = sleeping_now.load();
}

}  // extern "C"
