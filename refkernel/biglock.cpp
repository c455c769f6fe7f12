// SPDX-License-Identifier: BSD-2-Clause
// biglock.cpp - the big kernel lock.
//
// A thread inside holds the lock word once however deep its holds go; the
// depth is its own (self.lock_depth), and it lets the word go whenever it
// steps out.  Waiters hold a CPU, and a holder lets go at every step out,
// so a waiter spins a while before it sleeps: a hand-over then costs no
// wake-up.  In chaos mode the scheduler (chaos_sched.cpp) takes and lets go
// of the word instead, and its waiters give their CPUs up.  The word is
// then `lock_chaos_free` when free, which the fast path's compare-and-swap
// never takes: taking the lock costs chaos mode nothing while it is off,
// and letting it go one branch.

#include "probes.h"
#include "vkref_int.h"
#include "wait.h"

#include <cstdint>

namespace vkref {
namespace {

constexpr std::uint32_t lock_free = 0, lock_held = 1, lock_contended = 2,
			lock_chaos_free = 3;
constexpr int lock_spin_rounds = 4096;
alignas(64) word32 lock_word;

bool try_lock(std::uint32_t free_as = lock_free)
{
	std::uint32_t expected = free_as;
	return lock_word.compare_exchange_strong(expected, lock_held,
						 std::memory_order_acquire,
						 std::memory_order_relaxed);
}

void lock_slow()
{
	if (chaos())
		return chaos_lock();
	const long long since = now_ns();
	bool got = false;
	for (int i = 0; i < lock_spin_rounds && !got; i++) {
		// Relaxed: only a look before the compare-and-swap.
		got = lock_word.load(std::memory_order_relaxed) == lock_free &&
		      try_lock();
		relax();
	}
	// Sleep, marking the lock contended so that its holder wakes us.
	while (!got &&
	       lock_word.exchange(lock_contended, std::memory_order_acquire) !=
		   lock_free)
		wait_on(lock_word, lock_contended);
	VKREF_PROBE1(lock__got, now_ns() - since);
}

void lock()
{
	if (try_lock())
		VKREF_PROBE1(lock__got, 0LL);
	else
		lock_slow();
}

void unlock()
{
	if (chaos()) [[unlikely]]
		return chaos_unlock();
	if (lock_word.exchange(lock_free, std::memory_order_release) ==
	    lock_contended)
		wake_one(lock_word);
	if (self.deferred_wakes > 0)
		wake_deferred();
}

}  // namespace

bool biglock_try()
{
	return try_lock(lock_chaos_free);
}

void biglock_release()
{
	lock_word.store(lock_chaos_free, std::memory_order_release);
}

void biglock_chaos(bool on)
{
	lock_word.store(on ? lock_chaos_free : lock_free, std::memory_order_relaxed);
}

int drop_locks()
{
	const int n = self.lock_depth;
	if (n > 0)
		unlock();
	self.lock_depth = 0;
	return n;
}

void retake_locks(int n)
{
	if (n > 0)
		lock();
	self.lock_depth = n;
}

// In a fork child the holder, if any, is the forking thread or nobody.
void biglock_after_fork()
{
	lock_word.store(self.lock_depth > 0 ? lock_held
			: chaos()	    ? lock_chaos_free
					    : lock_free,
			std::memory_order_relaxed);
}

}  // namespace vkref

using vkref::self;

extern "C" {

void vkref_lock(void)
{
	const vkref::errno_keeper keep;
	if (!vkref::check_inside("vkref_lock"))
		return;
	if (self.lock_depth == VKREF_MAX_LOCKS) {
		vkref::fault("vkref_lock", "more than %d holds", VKREF_MAX_LOCKS);
		return;
	}
	if (self.lock_depth++ == 0)
		vkref::lock();
}

void vkref_unlock(void)
{
	const vkref::errno_keeper keep;
	if (self.lock_depth == 0) {
		vkref::fault("vkref_unlock", "the big kernel lock is not held");
		return;
	}
	if (--self.lock_depth == 0)
		vkref::unlock();
}

int vkref_lock_holds(void)
{
	return self.lock_depth;
}

}  // extern "C"
