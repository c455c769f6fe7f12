// vblk_workers.cpp - the worker path: host threads that do a device's I/O
// outside the kernel and complete each request inside it, with lwps of
// their own.
//
// A worker ends only once the pool is stopping, and its own `next` and the
// shared queue are both empty.  Once close has begun only callbacks
// submit, and each runs on a worker that looks at the queue again before
// it ends: so every request completes before the last worker ends, and
// close has only to join them.

#include "vblk_int.h"

#include <vesk/vkref.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include <pthread.h>

namespace vblk_detail {

// A cache line each: a worker writes its `next` on every request.
struct alignas(64) worker {
	pool *owner = nullptr;
	int fd = -1;  // its own open file
	// Submitted by the callback this worker ran: run next without the
	// queue's lock, the way a callback keeps its queue full.
	vblk_req *next = nullptr;
	pthread_t thread{};
};

struct pool {
	const vblk *dev = nullptr;
	std::mutex m;
	std::condition_variable work;      // queued, or stopping
	std::condition_variable reported;  // a worker has its lwp, or none
	vblk_req *head = nullptr, **tail = &head;
	std::atomic<int> queued{0};  // written under m; read as a hint
	int idle = 0;                // workers waiting on `work`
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
	std::unique_lock<std::mutex> g(m);
	if (w.next != nullptr)
		append(std::exchange(w.next, nullptr));  // behind them, in turn
	while (head == nullptr && !stopping) {
		idle++;
		work.wait(g);
		idle--;
	}
	if (head == nullptr)
		return nullptr;
	vblk_req *r = pop();
	const bool more = head != nullptr && idle > 0;
	g.unlock();
	if (more)
		work.notify_one();
	return r;
}

void pool::stop_and_join(int running)
{
	{
		const std::lock_guard<std::mutex> g(m);
		stopping = true;
	}
	work.notify_all();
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
		vkref_enter();
		r->done(r);  // may free r, or submit it again
		vkref_exit();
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
	bool wake;
	{
		const std::lock_guard<std::mutex> g(p.m);
		p.append(&r);
		wake = p.idle > 0;
	}
	if (wake)
		p.work.notify_one();
}

void stop_pool(pool *p)
{
	p->stop_and_join(p->nworkers);
	delete p;
}

}  // namespace vblk_detail
