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

#include "probes.h"
#include "vkref_int.h"
#include "wait.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstdint>

#include <pthread.h>

namespace vkref {
namespace {

constexpr std::uint32_t asleep = 0, woken = 1;

struct sleeper {
	const void *wchan;
	word32 state;
	sleeper *next;
	sleeper **prev;  // null once off the bucket
};

constexpr std::size_t bucket_count = 32;  // all are held across a fork
struct alignas(64) bucket {
	pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
	sleeper *head = nullptr;
};
bucket buckets[bucket_count];
std::atomic<int> sleeping;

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

// Sleeps until woken or past the deadline (0: none); true if woken.
bool sleep_on(bucket &b, sleeper &me, long long deadline_ns)
{
	for (;;) {
		long long left = 0;
		if (deadline_ns != 0 && (left = deadline_ns - now_ns()) <= 0)
			left = -1;
		if (left >= 0)
			wait_on(me.state, asleep, left);
		pthread_mutex_lock(&b.mutex);
		const bool was_woken = me.prev == nullptr;
		const bool gave_up = !was_woken && left < 0;
		if (gave_up)
			off_bucket(me);
		pthread_mutex_unlock(&b.mutex);
		if (was_woken || gave_up)
			return was_woken;
	}
}

}  // namespace

int sleepers()
{
	return sleeping.load();
}

void wake_deferred()
{
	for (int i = 0; i < self.deferred_wakes; i++)
		wake_all(*self.deferred_wake[i]);
	self.deferred_wakes = 0;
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

int vkref_sleep(const void *wchan, long long timeout_ns)
{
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
		if (vkref::chaos_sleep_cut()) {
			vkref::retake_locks(vkref::drop_locks());
			return 0;
		}
	}
	vkref::bucket &b = vkref::bucket_of(wchan);
	vkref::sleeper me{wchan, {vkref::asleep}, nullptr, nullptr};
	pthread_mutex_lock(&b.mutex);
	vkref::on_bucket(b, me);
	vkref::sleeping.fetch_add(1);
	pthread_mutex_unlock(&b.mutex);
	VKREF_PROBE1(sleep, wchan);

	const int holds = vkref::drop_locks();
	self.inside = false;
	vkref::give_cpu();
	const bool woken = vkref::sleep_on(b, me, deadline);
	// The kernel runs: no stop while anyone sleeps.
	if (vkref::chaos() && woken) {
		self.chaos_woken = true;  // not held back for its own coming
		vkref::take_cpu([] {
			vkref::sleeping.fetch_sub(1);
			vkref::chaos_arrived();
		});
	} else {
		vkref::take_cpu([] { vkref::sleeping.fetch_sub(1); });
	}
	self.inside = true;
	vkref::retake_locks(holds);
	return woken ? 0 : ETIMEDOUT;
}

// A sleeper is woken at once, and the host asked to wake its thread after
// the bucket's mutex is let go, or, if the waker holds the big lock, after
// that, so that the thread does not wake only to wait for either.  By then
// the sleeper may have returned: a wake on its record's old address can
// only wake whoever sleeps there now, and every sleeper looks again when
// it wakes.
int vkref_wakeup(const void *wchan)
{
	const vkref::errno_keeper keep;
	constexpr int batch = 64;
	vkref::word32 *woken[batch];
	int n = 0, later = 0;
	constexpr int most_deferred =
	    sizeof self.deferred_wake / sizeof self.deferred_wake[0];
	const bool defer = self.lock_depth > 0;
	if (vkref::chaos())
		vkref::chaos_point(vkref::point::wakeup);
	if (wchan != nullptr) {
		vkref::bucket &b = vkref::bucket_of(wchan);
		pthread_mutex_lock(&b.mutex);
		for (vkref::sleeper *s = b.head; s != nullptr;) {
			vkref::sleeper *next = s->next;
			if (s->wchan == wchan) {
				vkref::off_bucket(*s);
				s->state.store(vkref::woken);
				if (defer && self.deferred_wakes < most_deferred)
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
	if (vkref::chaos() && n > 0)
		vkref::chaos_woke(n);
	for (int i = 0; i < later; i++)
		vkref::wake_all(*woken[i]);
	VKREF_PROBE2(wakeup, wchan, n);
	return n;
}

}  // extern "C"
