// SPDX-License-Identifier: BSD-2-Clause
// sleep.cpp - sleep and wakeup.
//
// A sleeper is on its wait channel's bucket, under the bucket's mutex,
// from before it lets its big-lock holds go until it is woken or times
// out: a wakeup from a thread that took the lock after the sleeper let it
// go therefore finds it.  The sleeper's record lives on its own stack; the
// waker reads and writes it only under the bucket's mutex, and the sleeper
// leaves only after taking that mutex, so the record outlives every
// access.
// A sleeper is counted in `sleeping` from before it gives its CPU up until
// it is counted again as an entrant, so a stop, which refuses while
// anyone sleeps, never strands it outside a stopped kernel, and a woken
// sleeper waiting in line is counted as waiting, not as asleep.
// A sleeper with no deadline looks for a stall (stall.cpp) every
// stall_watch_ns.  A stall report takes such sleepers off their buckets
// and holds them (their word `taken`) until its handler returns; then each
// returns EDEADLK.
// In chaos mode a sleeper waits for chaos_sched.cpp to give it a CPU, not
// on its word, and a wakeup makes it a candidate there.

#include "probes.h"
#include "vkref_int.h"
#include "wait.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstdint>

#include <pthread.h>
#include <unistd.h>

namespace vkref {

namespace {
// Its word: asleep (0) until woken (1, as chaos_fall_asleep reads it), held
// by a stall report, or released from one.
enum : std::uint32_t { asleep = 0, woken = 1, taken = 2, released = 3 };
}  // namespace

struct sleeper {
	const void *wchan;
	word32 state;
	sleeper *next;
	sleeper **prev;  // null once off the bucket
	thread_state *who;
	long long deadline_ns;  // 0: none
	long long since_ns;     // when it fell asleep
	std::uint32_t order;    // the how-manieth to fall asleep
	std::uintptr_t site;    // the return address of its vkref_sleep
	int tid;
	bool counted;           // counted out of the awake (stall.cpp)
	sleeper *stall_next;    // while held by a stall report
};

namespace {

constexpr std::size_t bucket_count = 32;  // all are held across a fork
struct alignas(64) bucket {
	pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
	sleeper *head = nullptr;
};
bucket buckets[bucket_count];
std::atomic<int> sleeping;
std::atomic<std::uint32_t> falls_asleep;

// Multiplicative hashing, the high bits: wait channels at one offset in
// each thread's stack differ only far up, and must still spread.
bucket &bucket_of(const void *wchan)
{
	constexpr unsigned bits = 5;
	static_assert(bucket_count == 1u << bits);
	const auto a = static_cast<std::uint64_t>(
	    reinterpret_cast<std::uintptr_t>(wchan));
	return buckets[static_cast<std::size_t>((a * 0x9e3779b97f4a7c15u) >>
					(64 - bits))];
}

void on_bucket(bucket &b, sleeper &s)
{
	s.next = b.head;
	s.prev = &b.head;
	if (b.head != nullptr)
		b.head->prev = &s.next;
	b.head = &s;
}

void off_bucket(sleeper &s)
{
	*s.prev = s.next;
	if (s.next != nullptr)
		s.next->prev = s.prev;
	s.prev = nullptr;
}

int end_of(std::uint32_t state)
{
	return state == released ? EDEADLK : 0;
}

// Plain mode: sleeps until woken, released from a stall, or past the
// deadline (0: none); returns 0, EDEADLK or ETIMEDOUT.
int sleep_on(bucket &b, sleeper &me)
{
	const long long watch = me.deadline_ns == 0 ? stall_watch_ns() : 0;
	for (std::uint32_t seen = asleep;;) {
		long long left = watch;
		if (me.deadline_ns != 0 && (left = me.deadline_ns - now_ns()) <= 0)
			left = -1;
		if (left >= 0)
			wait_on(me.state, seen, left);
		pthread_mutex_lock(&b.mutex);
		const bool off = me.prev == nullptr;
		seen = me.state.load();
		const bool gave_up = !off && left < 0;
		if (gave_up)
			off_bucket(me);
		pthread_mutex_unlock(&b.mutex);
		if (gave_up)
			return ETIMEDOUT;
		if (off && seen != taken)
			return end_of(seen);
		if (!off && watch != 0)
			stall_watch();
	}
}

// Chaos mode: the same, with the CPU from chaos_sched.cpp.  A sleeper
// woken before its deadline is a candidate for a CPU from then on; one
// whose timeout won over the wakeup comes back at its deadline.
int sleep_chaos(bucket &b, sleeper &me)
{
	if (!chaos_fall_asleep(me.state))
		return 0;
	long long deadline = me.deadline_ns;
	const long long watch = deadline == 0 ? stall_watch_ns() : 0;
	for (;;) {
		long long wait = watch;
		if (deadline != 0 && (wait = deadline - now_ns()) <= 0) {
			pthread_mutex_lock(&b.mutex);
			const bool on = me.prev != nullptr;
			if (on)
				off_bucket(me);
			pthread_mutex_unlock(&b.mutex);
			if (on || chaos_missed()) {
				chaos_time_out();
				return ETIMEDOUT;
			}
			deadline = 0;  // woken in time: a candidate, as any waiter
			continue;
		}
		const int end = chaos_wait_asleep(wait);
		if (end >= 0)
			return end;
		if (watch != 0) {
			pthread_mutex_lock(&b.mutex);
			const bool on = me.prev != nullptr;
			pthread_mutex_unlock(&b.mutex);
			if (on)
				stall_watch();
		}
	}
}

// Keeps the `most` sleepers that fell asleep first, in that order.
void show(stalled &s, const sleeper &z)
{
	int at = s.nshown;
	while (at > 0 && s.shown[at - 1].order > z.order)
		at--;
	if (at == stalled::most_shown)
		return;
	const int last = s.nshown < stalled::most_shown ? s.nshown : s.nshown - 1;
	for (int i = last; i > at; i--)
		s.shown[i] = s.shown[i - 1];
	s.shown[at] = {z.tid, z.wchan, z.site, z.order};
	if (s.nshown < stalled::most_shown)
		s.nshown++;
}

}  // namespace

int sleepers()
{
	return sleeping.load();
}

// Out of line: unlock's fast path, which calls it, then keeps no
// registers of its own.
__attribute__((noinline)) void wake_deferred()
{
	for (int i = 0; i < self.deferred_wakes; i++)
		wake_all(*self.deferred_wake[i]);
	self.deferred_wakes = 0;
}

void stall_take(stalled &s)
{
	s = {};
	for (bucket &b : buckets) {
		pthread_mutex_lock(&b.mutex);
		for (sleeper *z = b.head; z != nullptr;) {
			sleeper *next = z->next;
			if (z->deadline_ns == 0 && z->state.load() == asleep) {
				off_bucket(*z);
				z->state.store(taken);
				z->stall_next = s.all;
				s.all = z;
				s.n++;
				if (z->since_ns > s.latest_ns)
					s.latest_ns = z->since_ns;
				show(s, *z);
			}
			z = next;
		}
		pthread_mutex_unlock(&b.mutex);
	}
}

// Each held sleeper is let go under its bucket's mutex, after which it may
// return: the record is not touched again, but for a wake of its word.
void stall_release(stalled &s)
{
	for (sleeper *z = s.all; z != nullptr;) {
		sleeper *next = z->stall_next;
		bucket &b = bucket_of(z->wchan);
		word32 *word = &z->state;
		pthread_mutex_lock(&b.mutex);
		if (z->counted)
			stall_woken();
		z->state.store(released);
		if (chaos())
			chaos_woken(*z->who, 0, EDEADLK);
		pthread_mutex_unlock(&b.mutex);
		wake_all(*word);
		z = next;
	}
	s.all = nullptr;
}

void sleep_lock_all()
{
	for (bucket &b : buckets)
		pthread_mutex_lock(&b.mutex);
}

void sleep_unlock_all()
{
	for (bucket &b : buckets)
		pthread_mutex_unlock(&b.mutex);
}

// With every bucket locked since the fork: its sleepers did not survive.
void sleep_after_fork()
{
	for (bucket &b : buckets)
		b.head = nullptr;
	sleeping.store(0);
	self.deferred_wakes = 0;  // they were other threads
	sleep_unlock_all();
}

}  // namespace vkref

using vkref::self;

extern "C" {

// Not inlined anywhere, so that its return address is its caller's site.
__attribute__((noinline)) int vkref_sleep(const void *wchan,
					  long long timeout_ns)
{
	const auto site =
	    reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
	const vkref::errno_keeper keep;
	if (wchan == nullptr)
		return EINVAL;
	if (!vkref::check_inside("vkref_sleep"))
		return EPERM;
	const long long now = vkref::now_ns();
	const long long deadline =
	    timeout_ns <= 0                      ? 0
	    : timeout_ns > LLONG_MAX - now ? LLONG_MAX  // "forever", say
					   : now + timeout_ns;
	// Chaos mode may end the sleep at once, as if woken, the locks let go
	// and taken again: every caller looks at its condition again anyway.
	if (vkref::chaos()) {
		vkref::chaos_point(vkref::point::sleep);
		if (vkref::chaos_cut()) {
			const int holds = vkref::drop_locks();
			vkref::chaos_point(vkref::point::sleep);
			vkref::retake_locks(holds);
			return 0;
		}
	}
	vkref::bucket &b = vkref::bucket_of(wchan);
	vkref::sleeper me{};
	me.wchan = wchan;
	me.who = &self;
	me.deadline_ns = deadline;
	me.since_ns = now;
	me.site = site;
	me.tid = static_cast<int>(gettid());
	me.counted = deadline == 0 && vkref::stall_counts_me();
	me.order = vkref::falls_asleep.fetch_add(1, std::memory_order_relaxed);
	pthread_mutex_lock(&b.mutex);
	vkref::on_bucket(b, me);
	vkref::sleeping.fetch_add(1);
	pthread_mutex_unlock(&b.mutex);
	if (me.counted)
		vkref::stall_asleep();
	VKREF_PROBE1(sleep, wchan);

	const int holds = vkref::drop_locks();
	self.inside = false;
	int end;
	if (vkref::chaos()) {
		end = vkref::sleep_chaos(b, me);
		vkref::sleeping.fetch_sub(1);
		// The waker, if any, is done with the record once it lets go.
		pthread_mutex_lock(&b.mutex);
		pthread_mutex_unlock(&b.mutex);
	} else {
		vkref::give_cpu();
		end = vkref::sleep_on(b, me);
		// The kernel runs: no stop while anyone sleeps.
		vkref::take_cpu([] { vkref::sleeping.fetch_sub(1); });
	}
	self.inside = true;
	vkref::retake_locks(holds);
	return end;
}

// A sleeper is woken at once, and the host asked to wake its thread after
// the bucket's mutex is let go, or, if the waker holds the big lock, after
// that, so that the thread does not wake only to wait for either.  By then
// the sleeper may have returned: a wake on its record's old address can
// only wake whoever sleeps there now, and every sleeper looks again when
// it wakes.  In chaos mode it becomes a candidate for a CPU instead, which
// wakes it when it gets one.
int vkref_wakeup(const void *wchan)
{
	const vkref::errno_keeper keep;
	constexpr int batch = 64;
	vkref::word32 *woken[batch];
	int n = 0, later = 0;
	constexpr int most_deferred =
	    sizeof self.deferred_wake / sizeof self.deferred_wake[0];
	const bool defer = self.lock_depth > 0;
	if (vkref::chaos() && self.inside)
		vkref::chaos_point(vkref::point::wakeup);
	if (wchan != nullptr) {
		vkref::bucket &b = vkref::bucket_of(wchan);
		pthread_mutex_lock(&b.mutex);
		// Sleepers keep the kernel running, so the mode is theirs.
		const bool chaos = b.head != nullptr && vkref::chaos();
		for (vkref::sleeper *s = b.head; s != nullptr;) {
			vkref::sleeper *next = s->next;
			if (s->wchan == wchan) {
				vkref::off_bucket(*s);
				if (s->counted)
					vkref::stall_woken();
				s->state.store(vkref::woken);
				if (chaos)
					vkref::chaos_woken(*s->who, s->deadline_ns, 0);
				else if (defer && self.deferred_wakes < most_deferred)
					self.deferred_wake[self.deferred_wakes++] =
					    &s->state;
				else if (later < batch)
					woken[later++] = &s->state;
				else
					vkref::wake_all(s->state);
				n++;
			}
			s = next;
		}
		pthread_mutex_unlock(&b.mutex);
	}
	for (int i = 0; i < later; i++)
		vkref::wake_all(*woken[i]);
	VKREF_PROBE2(wakeup, wchan, n);
	return n;
}

}  // extern "C"
