// vblk_workers.cpp - the worker path: host threads that do a device's I/O
// outside the kernel and complete each request inside it, with lwps of
// their own.
//
// Under the pool's mutex, a worker is on the idle list only while the
// queue is empty and it has no request: it parks there on a futex word of
// its own, and a submitter that finds it takes it off, gives it the
// request and wakes it alone, after the lock.  With none idle the request
// joins the FIFO queue, which every worker drains before it parks again,
// so the queue is served in order and a wake-up goes to one worker.
//
// A worker ends only once the pool is stopping, and its own `next` and the
// queue are both empty.  Once close has begun only callbacks submit, and
// each runs on a worker that looks at the queue again before it ends: so
// every request completes before the last worker ends, and close has only
// to join them.

#include "vblk_int.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include <linux/futex.h>
#include <pthread.h>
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

}  // namespace

// A cache line each: a worker writes its `next` on every request, and a
// submitter writes an idle worker's.
struct alignas(64) worker {
	pool *owner = nullptr;
	int fd = -1;  // its own open file
	// Its next request, run before the queue: submitted by the callback
	// it ran (no lock needed, the way a callback keeps its queue full), or
	// handed to it while idle.
	vblk_req *next = nullptr;
	word woken{0};                // 0 from parking until taken off the list
	worker *idle_link = nullptr;  // on the idle list, under the mutex
	pthread_t thread{};
};

struct pool {
	const vblk *dev = nullptr;
	std::mutex m;  // held briefly, never across a syscall
	std::condition_variable reported;  // a worker has its lwp, or none
	vblk_req *head = nullptr, **tail = &head;
	std::atomic<int> queued{0};  // written under m; read as a hint
	worker *idle = nullptr;      // a stack: the warmest on top
	bool stopping = false;
	int started = 0, refused = 0;  // workers that have, or got no, lwp
	std::unique_ptr<worker[]> workers;
	int nworkers = 0;

	void append(vblk_req *r)  // under m
	{
		r->link = nullptr;
		*tail = r;
		tail = &r->link;
		queued.store(queued.load(std::memory_order_relaxed) + 1,
			     std::memory_order_relaxed);
	}
	vblk_req *pop()  // under m, head not null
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

}  // namespace

// The next request for w, or null once the pool stops.
vblk_req *pool::take(worker &w)
{
	// Its own next goes first, unless others wait: they came earlier.
	// Relaxed is enough for a hint; the lock below settles it.
	if (w.next != nullptr && queued.load(std::memory_order_relaxed) == 0)
		return std::exchange(w.next, nullptr);
	{
		const std::lock_guard<std::mutex> g(m);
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
	// null) before it releases woken.
	while (w.woken.load(std::memory_order_acquire) == 0)
		park(w.woken);
	return std::exchange(w.next, nullptr);
}

void pool::stop_and_join(int running)
{
	{
		const std::lock_guard<std::mutex> g(m);
		stopping = true;
		while (worker *w = idle) {
			idle = w->idle_link;
			w->woken.store(1, std::memory_order_release);  // next null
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
		const std::lock_guard<std::mutex> g(p.m);
		(have_lwp ? p.started : p.refused)++;
	}
	p.reported.notify_all();
	if (!have_lwp)
		return nullptr;
	this_worker = &w;
	while (vblk_req *r = p.take(w)) {
		r->error = host_io(*p.dev, w.fd, *r);
		kernel_enter();
		r->done(r);  // may free r, or submit it again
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
		std::unique_lock<std::mutex> g(p->m);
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
		const std::lock_guard<std::mutex> g(p.m);
		w = p.idle;
		if (w == nullptr) {
			p.append(&r);  // all busy: one takes it before it parks
			return;
		}
		p.idle = w->idle_link;
		w->next = &r;
		w->woken.store(1, std::memory_order_release);
	}
	// After the lock, so that the syscall holds up nobody else.  Should w
	// have run r and parked again by now, this wake-up is spurious.  And w
	// outlives it: close begins only once every submit but a callback's
	// has returned, and a callback's worker is joined only after it.
	unpark(w->woken);
}

void stop_pool(pool *p)
{
	p->stop_and_join(p->nworkers);
	delete p;
}

}  // namespace vblk_detail
