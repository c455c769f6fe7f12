// SPDX-License-Identifier: BSD-2-Clause
// vblk_workers.cpp - the worker path: host threads that do a device's I/O
// outside the kernel and complete each request inside it, with lwps of
// their own.
//
// Each worker has a mailbox: its `next` request and the word it waits on.
// Under the pool's spinlock, held for a few stores and never across a
// syscall, a worker is on the idle list only while the queue is empty and
// it has no request.  It spins a while on its word, then parks on it; a
// submitter that finds it idle takes it off the list, puts the request in
// its mailbox and sets the word, and makes the wake-up syscall only if the
// worker has parked.  With none idle the request joins the FIFO queue,
// which every worker drains before it is idle again, so the queue is
// served in order.
//
// A worker ends only once the pool is stopping, and its own `next` and the
// queue are both empty.  Once close has begun only callbacks submit, and
// each runs on a worker that looks at the queue again before it ends: so
// every request completes before the last worker ends, and close has only
// to join them.

#include "vblk_int.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vblk_detail {

namespace {

using word = std::atomic<std::uint32_t>;
static_assert(sizeof(word) == sizeof(std::uint32_t) && word::is_always_lock_free);

// Sleep while w holds 0; may return early, so callers look again.
void park(word &w)
{
	syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&w),
		FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
}

void unpark(word &w)
{
	syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&w),
		FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// One step of a spin: lets a sibling hardware thread run.
inline void relax()
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__arm__) && __ARM_ARCH >= 7)
	asm volatile("yield");
#endif
}

long long now_ns()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// How long an idle worker spins before it parks: at most about half of
// one host wake-up, which a request arriving meanwhile then saves.  A spin
// that ends with no request halves the next one, down to a short probe,
// so that a worker whose requests come further apart (its callers sleep
// on each) does not burn the host's CPU; one that gets a request starts
// again from the longest.
constexpr long long spin_most_ns = 20000, spin_least_ns = 1000;

// Held for a few loads and stores.  A holder the host preempts holds up
// the others until it runs again, so they yield now and then.
class spinlock {
public:
	void lock()
	{
		for (int i = 1; held_.exchange(true, std::memory_order_acquire); i++)
			while (held_.load(std::memory_order_relaxed)) {
				relax();
				if (++i % 128 == 0)
					sched_yield();
			}
	}
	void unlock() { held_.store(false, std::memory_order_release); }

private:
	std::atomic<bool> held_{false};
};

}  // namespace

// A cache line each: a worker writes its mailbox on every request, and a
// submitter writes an idle worker's.
struct alignas(64) worker {
	pool *owner = nullptr;
	int fd = -1;  // its own open file
	// Its mailbox.  `next` is its next request, run before the queue:
	// submitted by the callback it ran (no lock needed, the way a callback
	// keeps its queue full), or handed to it while idle.
	vblk_req *next = nullptr;
	word woken{0};   // 0 from going idle until taken off the list
	word parked{0};  // 1 while it is, or is about to be, asleep on woken
	long long spin_ns = spin_most_ns;  // its own
	worker *idle_link = nullptr;  // on the idle list, under the lock
	pthread_t thread{};
};

struct pool {
	const vblk *dev = nullptr;
	spinlock lk;  // the queue, the idle list and stopping
	vblk_req *head = nullptr, **tail = &head;
	std::atomic<int> queued{0};  // written under lk; read as a hint
	worker *idle = nullptr;      // a stack: the warmest, still spinning, on top
	bool stopping = false;
	// Start-up only: workers report whether they have an lwp.
	std::mutex start_m;
	std::condition_variable reported;
	int started = 0, refused = 0;  // under start_m
	std::unique_ptr<worker[]> workers;
	int nworkers = 0;

	void append(vblk_req *r)  // under lk
	{
		r->link = nullptr;
		*tail = r;
		tail = &r->link;
		queued.store(queued.load(std::memory_order_relaxed) + 1,
			     std::memory_order_relaxed);
	}
	vblk_req *pop()  // under lk, head not null
	{
		vblk_req *r = head;
		head = r->link;
		if (head == nullptr)
			tail = &head;
		queued.store(queued.load(std::memory_order_relaxed) - 1,
			     std::memory_order_relaxed);
		return r;
	}
	vblk_req *take(worker &w);
	void stop_and_join(int running);
};

namespace {

thread_local worker *this_worker;

// Wait until w's word is set: spin, then park.  The stores and loads of
// woken and parked are sequentially consistent, so that either the
// worker sees the word set or the submitter sees it parked and wakes it.
void wait_for_mail(worker &w)
{
	const long long until = now_ns() + w.spin_ns;
	for (int i = 1; w.woken.load(std::memory_order_acquire) == 0; i++) {
		relax();
		if (i % 64 == 0 && now_ns() > until)
			break;
	}
	if (w.woken.load(std::memory_order_acquire) != 0) {
		w.spin_ns = spin_most_ns;
		return;
	}
	w.spin_ns = std::max(w.spin_ns / 2, spin_least_ns);
	w.parked.store(1);
	while (w.woken.load() == 0)
		park(w.woken);
	w.parked.store(0, std::memory_order_relaxed);
}

}  // namespace

// The next request for w, or null once the pool stops.
vblk_req *pool::take(worker &w)
{
	// Its own next goes first, unless others wait: they came earlier.
	// Relaxed is enough for a hint; the lock below settles it.
	if (w.next != nullptr && queued.load(std::memory_order_relaxed) == 0)
		return std::exchange(w.next, nullptr);
	{
		const std::lock_guard<spinlock> g(lk);
		if (w.next != nullptr)
			append(std::exchange(w.next, nullptr));  // behind them, in turn
		if (head != nullptr)
			return pop();
		if (stopping)
			return nullptr;
		w.woken.store(0, std::memory_order_relaxed);
		w.idle_link = idle;
		idle = &w;
	}
	// Whoever takes w off the list sets next (or, stopping, leaves it
	// null) before it sets woken.
	wait_for_mail(w);
	return std::exchange(w.next, nullptr);
}

void pool::stop_and_join(int running)
{
	{
		const std::lock_guard<spinlock> g(lk);
		stopping = true;
		while (worker *w = idle) {
			idle = w->idle_link;
			w->woken.store(1);  // next null
		}
	}
	for (int i = 0; i < running; i++)
		unpark(workers[i].woken);  // a busy one never looks
	for (int i = 0; i < running; i++)
		pthread_join(workers[i].thread, nullptr);
}

namespace {

void *worker_main(void *arg)
{
	worker &w = *static_cast<worker *>(arg);
	pool &p = *w.owner;
	// Not vesk::kthread_context: the kernel may refuse the lwp (memory
	// ran out), and releasing none would be a fault.
	veskuser_component_kthread();
	const bool have_lwp = vesk::curlwp() != nullptr;
	{
		const std::lock_guard<std::mutex> g(p.start_m);
		(have_lwp ? p.started : p.refused)++;
	}
	p.reported.notify_all();
	if (!have_lwp)
		return nullptr;
	this_worker = &w;
	while (vblk_req *r = p.take(w)) {
		r->error = host_io(*p.dev, w.fd, *r);
		kernel_enter();
		complete(*r);  // may free r, or submit it again
		kernel_exit();
	}
	this_worker = nullptr;
	veskuser_component_kthread_release();
	return nullptr;
}

}  // namespace

int start_pool(const vblk &dev, int n, pool **out)
{
	std::unique_ptr<pool> p(new (std::nothrow) pool);
	if (p == nullptr)
		return ENOMEM;
	p->workers.reset(new (std::nothrow) worker[n]);
	if (p->workers == nullptr)
		return ENOMEM;
	p->dev = &dev;
	// Workers block every signal: the program's handlers run on its own
	// threads, and a host call is not cut short.
	sigset_t all, old;
	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, &old);
	int e = 0, running = 0;
	for (; running < n; running++) {
		p->workers[running].owner = p.get();
		p->workers[running].fd = dev.fds[running];
		e = pthread_create(&p->workers[running].thread, nullptr,
				   worker_main, &p->workers[running]);
		if (e != 0)
			break;
	}
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	{
		std::unique_lock<std::mutex> g(p->start_m);
		p->reported.wait(g, [&] {
			return p->started + p->refused == running;
		});
		if (e == 0 && p->refused > 0)
			e = ENOMEM;
	}
	if (e != 0) {
		p->stop_and_join(running);
		return e;
	}
	p->nworkers = n;
	*out = p.release();
	return 0;
}

void queue(pool &p, vblk_req &r)
{
	worker *w = this_worker;
	if (w != nullptr && w->owner == &p && w->next == nullptr) {
		w->next = &r;
		return;
	}
	{
		const std::lock_guard<spinlock> g(p.lk);
		w = p.idle;
		if (w == nullptr) {
			p.append(&r);  // all busy: one takes it before it is idle
			return;
		}
		p.idle = w->idle_link;
		w->next = &r;
		w->woken.store(1);
	}
	// After the lock, so that the syscall holds up nobody else, and only
	// for a worker that parked: one still spinning sees the word.  Should
	// w have run r and parked again by now, this wake-up is spurious.  And
	// w outlives it: close begins only once every submit but a callback's
	// has returned, and a callback's worker is joined only after it.
	if (w->parked.load() != 0)
		unpark(w->woken);
}

void stop_pool(pool *p)
{
	p->stop_and_join(p->nworkers);
	delete p;
}

}  // namespace vblk_detail
