// SPDX-License-Identifier: BSD-2-Clause
// The component calls on real host threads against the reference kernel:
// load, misuse reports, and errno.

#include <vesk/veskuser_component.h>
#include <vesk/veskuser_errno.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <vesk/vkref.h>
#include <vesk/vkref.hpp>

#include "call_sites.h"
#include "kernel_fixture.h"

// Takes an lwp, as a component's thread would, and keeps it.
SITE void first_lwp_taker();

namespace {

using Kernel = KernelWith<4>;

// --- Load ---

TEST_F(Kernel, ManyThreadsRoundTripWithTheirLocksAndNeverOverfillTheCpus)
{
	constexpr int threads = 24, rounds = 2000;
	static_assert(threads > cpus);
	long counter = 0;  // plain: only ever touched under the big lock
	std::atomic<int> inside{0}, most_inside{0};
	std::vector<int> bad(threads, 0);

	auto in = [&] {
		const int now = ++inside;
		int seen = most_inside.load();
		while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
		}
	};
	{
		std::vector<std::jthread> pool;
		for (int t = 0; t < threads; t++)
			pool.emplace_back([&, t] {
				int &my_bad = bad[static_cast<std::size_t>(t)];
				const int want = 1 + t % 7;
				vkref_enter();
				in();
				for (int i = 0; i < want; i++)
					vkref_lock();
				for (int i = 0; i < rounds; i++) {
					counter++;
					inside--;
					void *c = veskuser_component_unschedule();
					my_bad += vkref_lock_holds() != 0;
					veskuser_component_schedule(c);
					in();
					my_bad += vkref_lock_holds() != want;
				}
				for (int i = 0; i < want; i++)
					vkref_unlock();
				inside--;
				vkref_exit();

				// The same thread as a host worker.
				for (int i = 0; i < rounds / 4; i++) {
					veskuser_component_kthread();
					struct lwp *l = veskuser_component_curlwp();
					my_bad += l == nullptr;
					veskuser_component_switchlwp(l);
					veskuser_component_kthread_release();
				}
			});
	}

	for (int t = 0; t < threads; t++)
		EXPECT_EQ(bad[static_cast<std::size_t>(t)], 0) << "thread " << t;
	EXPECT_EQ(counter, long{threads} * rounds);
	EXPECT_LE(most_inside.load(), cpus);
	const vkref_stats s = stats();
	EXPECT_LE(s.inside_max, cpus);
	EXPECT_EQ(s.inside, 0);
	EXPECT_EQ(s.lwps_alive, 0);
	EXPECT_EQ(s.lwps_created, long{threads} * (rounds / 4));
	EXPECT_TRUE(take_reports().empty());
}

TEST_F(Kernel, CountsThatTravelInTheCookieAreRetaken)
{
	for (int want : {0, 1, 2, 31, 1000, VKREF_MAX_LOCKS}) {
		SCOPED_TRACE(want);
		vkref_enter();
		for (int i = 0; i < want; i++)
			vkref_lock();
		void *cookie = veskuser_component_unschedule();
		EXPECT_EQ(cookie, reinterpret_cast<void *>(std::intptr_t{want}));
		EXPECT_EQ(vkref_lock_holds(), 0);
		veskuser_component_schedule(cookie);
		EXPECT_EQ(vkref_lock_holds(), want);
		for (int i = 0; i < want; i++)
			vkref_unlock();
		vkref_exit();
	}
	EXPECT_TRUE(take_reports().empty());
}

// On one CPU, a thread that goes out and straight back in while another
// waits has the CPU for a turn of at most 2048 steps out (vkref(3)), the
// last of which gives it up; a waiter does not wait for luck.  A waiter
// held up by the host between counting itself in and taking its ticket
// lets the looper's next ticket go first: under ThreadSanitizer or an
// emulator that stretch is long enough to be met.
using Kernel1 = KernelWith<1>;
TEST_F(Kernel1, AThreadGoingOutAndInHandsItsCpuOnAfterOneTurn)
{
#if defined(VESKUSER_TESTS_TSAN) || defined(VESKUSER_TESTS_EMULATED)
	GTEST_SKIP() << "the host's delays here exceed a turn";
#endif
	constexpr long turn = 2048;
	for (int round = 0; round < 10; round++) {
		SCOPED_TRACE(testing::Message() << "round " << round);
		std::atomic<bool> looping{false}, waiter_in{false};
		long steps_out = 0;  // since the looper saw the waiter wait
		std::thread looper([&] {
			vkref_enter();
			looping = true;
			bool seen = false;
			// Bounded, so that a starved waiter fails the test, not hangs it.
			const auto give_up = std::chrono::steady_clock::now() +
					     std::chrono::seconds(20);
			for (long i = 0; !waiter_in; i++) {
				if (!seen)
					seen = stats().waiting == 1;
				else
					steps_out++;
				if (i % 4096 == 0 && std::chrono::steady_clock::now() > give_up)
					break;
				vkref_exit();  // straight back in: no time outside
				vkref_enter();
			}
			vkref_exit();
		});
		while (!looping)
			std::this_thread::yield();
		vkref_enter();
		waiter_in = true;
		vkref_exit();
		looper.join();
		EXPECT_LE(steps_out, turn + 1);
	}
	EXPECT_TRUE(take_reports().empty());
}

// --- errno ---

TEST_F(Kernel, EveryCallLeavesTheHostsErrnoAlone)
{
	const std::pair<const char *, std::function<void()>> calls[] = {
	    {"kthread", [] { veskuser_component_kthread(); }},
	    {"curlwp", [] { (void)veskuser_component_curlwp(); }},
	    {"switchlwp", [] { veskuser_component_switchlwp(veskuser_component_curlwp()); }},
	    {"kthread_release", [] { veskuser_component_kthread_release(); }},
	    {"errtrans", [] { (void)veskuser_component_errtrans(EPERM); }},
	    {"unschedule+schedule", [] {
		     vkref_enter();
		     vkref_lock();
		     void *c = veskuser_component_unschedule();
		     errno = EXDEV;  // as a host call outside would set it
		     veskuser_component_schedule(c);
		     vkref_unlock();
		     vkref_exit();
	     }},
	};
	for (const auto &[name, call] : calls) {
		SCOPED_TRACE(name);
		errno = EXDEV;
		call();
		EXPECT_EQ(errno, EXDEV);
	}
	EXPECT_TRUE(take_reports().empty());
}

// --- Misuse: each reported, naming the entry point and the fault ---

struct misuse {
	const char *name;
	std::function<void()> act;  // leaves the thread outside, no lwp
	const char *entry;
	const char *fault;
};

struct lwp *released_lwp()
{
	veskuser_component_kthread();
	struct lwp *l = veskuser_component_curlwp();
	veskuser_component_kthread_release();
	return l;
}

const misuse misuses[] = {
    {"enter while inside",
     [] {
	     vkref_enter();
	     (void)veskuser_component_curlwp();
	     // The refused enter's leave keeps the thread in its own stretch.
	     EXPECT_EQ(vkref_inside(), 1);
	     vkref_exit();
     },
     "hyp_schedule", "entered while already inside"},
    {"leave while outside",
     [] { EXPECT_EQ(veskuser_component_unschedule(), nullptr); },
     "hyp_backend_unschedule", "called outside the kernel"},
    {"plain leave while outside",
     [] { vkref_hyperup()->hyp_unschedule(); },
     "hyp_unschedule", "called outside the kernel"},
    {"negative lock count",
     [] {
	     veskuser_component_schedule(reinterpret_cast<void *>(std::intptr_t{-3}));
	     EXPECT_EQ(vkref_lock_holds(), 0);
	     vkref_exit();
     },
     "hyp_backend_schedule", "negative lock count -3"},
    {"absurd lock count",
     [] {
	     veskuser_component_schedule(
		 reinterpret_cast<void *>(std::intptr_t{VKREF_MAX_LOCKS + 1}));
	     vkref_exit();
     },
     "hyp_backend_schedule", "absurd lock count 65537"},
    {"release with no current lwp",
     [] { veskuser_component_kthread_release(); },
     "hyp_lwproc_release", "no current lwp"},
    {"switch to a released lwp",
     [] { veskuser_component_switchlwp(released_lwp()); },
     "hyp_lwproc_switch", "is not alive"},
    {"switch to an lwp no process owns",
     [] {
	     static int not_an_lwp;
	     veskuser_component_switchlwp(reinterpret_cast<struct lwp *>(&not_an_lwp));
     },
     "hyp_lwproc_switch", "is not alive"},
    {"lwp current when its host thread exits",
     [] { std::thread([] { veskuser_component_kthread(); }).join(); },
     "thread exit", "exited with an lwp (process 0) still current"},
    {"thread exits inside the kernel",
     [] { std::thread([] { vkref_enter(); vkref_lock(); }).join(); },
     "thread exit", "exited inside the kernel holding 1 lock"},
    {"shutdown with threads inside",
     [] {
	     vkref_enter();
	     EXPECT_EQ(vkref_stop(), EBUSY);
	     vkref_exit();
     },
     "vkref_stop", "1 thread(s) inside"},
    {"shutdown with lwps alive",
     [] {
	     veskuser_component_kthread();
	     EXPECT_EQ(vkref_stop(), EBUSY);
	     veskuser_component_kthread_release();
     },
     "vkref_stop", "1 lwp(s) still alive"},
    {"lock taken outside", [] { vkref_lock(); }, "vkref_lock",
     "called outside the kernel"},
    {"lwp switched to while current on another thread",
     [] {
	     std::atomic<struct lwp *> theirs{nullptr};
	     std::atomic<bool> done{false};
	     std::thread t([&] {
		     veskuser_component_kthread();
		     theirs = veskuser_component_curlwp();
		     while (!done)
			     std::this_thread::yield();
		     veskuser_component_kthread_release();
	     });
	     while (theirs == nullptr)
		     std::this_thread::yield();
	     veskuser_component_switchlwp(theirs);
	     EXPECT_EQ(veskuser_component_curlwp(), nullptr);
	     done = true;
	     t.join();
     },
     "hyp_lwproc_switch", "is current on another thread"},
    {"more holds than the most",
     [] {
	     vkref_enter();
	     for (int i = 0; i <= VKREF_MAX_LOCKS; i++)
		     vkref_lock();
	     EXPECT_EQ(vkref_lock_holds(), VKREF_MAX_LOCKS);
	     while (vkref_lock_holds() > 0)
		     vkref_unlock();
	     vkref_exit();
     },
     "vkref_lock", "more than 65536 holds"},
    {"null lock count pointer",
     [] {
	     vkref_enter();
	     vkref_hyperup()->hyp_backend_unschedule(0, nullptr, nullptr);
	     EXPECT_EQ(vkref_inside(), 1);
	     vkref_exit();
     },
     "hyp_backend_unschedule", "null lock count pointer"},
    {"switch from outside",
     [] { vkref_hyperup()->hyp_lwproc_switch(nullptr); },
     "hyp_lwproc_switch", "called outside the kernel"},
    {"release from outside", [] { vkref_hyperup()->hyp_lwproc_release(); },
     "hyp_lwproc_release", "called outside the kernel"},
    {"new lwp from outside",
     [] { EXPECT_EQ(vkref_hyperup()->hyp_lwproc_newlwp(0), VESK_EINVAL); },
     "hyp_lwproc_newlwp", "called outside the kernel"},
    {"current lwp from outside",
     [] { EXPECT_EQ(vkref_hyperup()->hyp_lwproc_curlwp(), nullptr); },
     "hyp_lwproc_curlwp", "called outside the kernel"},
    {"lock dropped that is not held",
     [] { vkref_enter(); vkref_unlock(); vkref_exit(); }, "vkref_unlock",
     "not held"},
    {"leave holding locks",
     [] { vkref_enter(); vkref_lock(); vkref_exit(); }, "vkref_exit",
     "holding 1 lock(s)"},
};

TEST_F(Kernel, EachMisuseIsReportedWithTheEntryPointAndTheFault)
{
	for (const misuse &m : misuses) {
		SCOPED_TRACE(m.name);
		const long long faults_before = stats().faults;
		errno = EXDEV;
		m.act();
		EXPECT_EQ(errno, EXDEV) << "a fault path changed errno";
		const auto got = take_reports();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(stats().faults, faults_before + 1);
		EXPECT_EQ(got[0].entry, m.entry);
		EXPECT_NE(got[0].fault.find(m.fault), std::string::npos)
		    << got[0].fault;
		// Each case leaves the kernel as it found it.
		const vkref_stats s = stats();
		EXPECT_EQ(s.inside, 0);
		EXPECT_EQ(s.lwps_alive, 0);
		EXPECT_EQ(vkref_lock_holds(), 0);
	}
}

TEST_F(Kernel, AnUnknownProcessIsAnErrorNotAFault)
{
	vkref_enter();
	EXPECT_EQ(vkref_hyperup()->hyp_lwproc_newlwp(7), VESK_ESRCH);
	EXPECT_EQ(vkref_hyperup()->hyp_lwproc_curlwp(), nullptr);
	vkref_exit();
	// And the component call drops that result, as it must.
	veskuser_component_kthread();
	EXPECT_NE(veskuser_component_curlwp(), nullptr);
	veskuser_component_kthread_release();
	EXPECT_TRUE(take_reports().empty());
}

// A stop refused for lwps alive says where the first of them was taken:
// the call site of its veskuser_component_kthread, named as checked mode
// names sites, or only its thread where it came by a direct call.
TEST_F(Kernel, ARefusedStopSaysWhereTheFirstLwpStillAliveWasTaken)
{
	const std::string thread = "thread " + std::to_string(gettid());
	const struct {
		const char *how;
		void (*take)();
		std::string want;
	} cases[] = {
	    {"component call", first_lwp_taker,
	     "shutdown refused: 2 lwp(s) still alive; the first taken by "
	     "veskuser_component_kthread (at first_lwp_taker+0x"},
	    {"direct call",
	     [] {
		     vkref_enter();
		     EXPECT_EQ(vkref_hyperup()->hyp_lwproc_newlwp(0), 0);
		     vkref_exit();
	     },
	     "shutdown refused: 2 lwp(s) still alive; the first taken on thread "},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.how);
		c.take();
		struct lwp *const first = veskuser_component_curlwp();
		veskuser_component_kthread();  // a second, current now
		EXPECT_EQ(vkref_stop(), EBUSY);
		const auto got = take_reports();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].entry, "vkref_stop");
		EXPECT_EQ(got[0].fault.rfind(c.want, 0), 0u) << got[0].fault;
		EXPECT_NE(got[0].fault.find(thread), std::string::npos) << got[0].fault;
		veskuser_component_kthread_release();
		veskuser_component_switchlwp(first);
		veskuser_component_kthread_release();
		EXPECT_EQ(stats().lwps_alive, 0);
	}
}

// A kernel scope whose entry the kernel refuses is one fault, and leaves
// nothing when it goes: nested, the thread stays inside the outer scope;
// with the kernel stopped, there is no leave to refuse.
TEST(KernelScope, ARefusedEntryIsOneFaultAndLeavesNothing)
{
	vkref_set_fault_handler(record_fault);
	ASSERT_EQ(vkref_start(1), 0);
	{
		vkref::kernel_scope outer;
		{
			vkref::kernel_scope nested;
		}
		EXPECT_EQ(vkref_inside(), 1);
		vkref_lock();  // inside still: no fault
		vkref_unlock();
	}
	EXPECT_EQ(vkref_inside(), 0);
	ASSERT_EQ(vkref_stop(), 0);
	{
		vkref::kernel_scope stopped;
	}
	const auto got = take_reports();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0].entry, "vkref_enter");
	EXPECT_EQ(got[0].fault, "entered while already inside the kernel");
	EXPECT_EQ(got[1].entry, "vkref_enter");
	EXPECT_EQ(got[1].fault, "the kernel is not running");
	vkref_set_fault_handler(nullptr);
}

// --- Start and stop ---

TEST(KernelLifecycle, StartAndStopRefuseBadRequests)
{
	vkref_set_fault_handler(record_fault);
	for (int n : {0, -1, VKREF_MAX_CPUS + 1})
		EXPECT_EQ(vkref_start(n), EINVAL) << n;
	EXPECT_EQ(vkref_stop(), EINVAL);
	ASSERT_EQ(vkref_start(VKREF_MAX_CPUS), 0);
	EXPECT_EQ(stats().ncpu, VKREF_MAX_CPUS);
	EXPECT_EQ(vkref_stop(), 0);
	ASSERT_EQ(vkref_start(1), 0);
	EXPECT_EQ(vkref_start(1), EBUSY);
	EXPECT_EQ(vkref_stop(), 0);
	EXPECT_EQ(vkref_stop(), EINVAL);

	// A stopped kernel reports a call rather than serving it.
	take_reports();
	veskuser_component_kthread();
	const auto got = take_reports();
	ASSERT_FALSE(got.empty());
	EXPECT_EQ(got[0].entry, "hyp_schedule");
	EXPECT_EQ(got[0].fault, "the kernel is not running");
	vkref_set_fault_handler(nullptr);
}

TEST(KernelLifecycle, ARestartCountsAfresh)
{
	vkref_set_fault_handler(record_fault);
	ASSERT_EQ(vkref_start(2), 0);
	veskuser_component_kthread();
	veskuser_component_kthread_release();
	vkref_unlock();  // a fault
	vkref_stats s = stats();
	EXPECT_EQ(s.lwps_created, 1);
	EXPECT_EQ(s.faults, 1);
	EXPECT_EQ(s.inside_max, 1);
	ASSERT_EQ(vkref_stop(), 0);
	ASSERT_EQ(vkref_start(3), 0);
	s = stats();
	EXPECT_EQ(s.ncpu, 3);
	EXPECT_EQ(s.running, 1);
	EXPECT_EQ(s.lwps_created, 0);
	EXPECT_EQ(s.faults, 0);
	EXPECT_EQ(s.inside_max, 0);
	EXPECT_EQ(vkref_stop(), 0);
	take_reports();
	vkref_set_fault_handler(nullptr);
}

TEST(KernelLifecycle, OfConcurrentStartsExactlyOneWins)
{
	vkref_set_fault_handler(record_fault);
	constexpr int starters = 6, rounds = 200;
	for (int round = 0; round < rounds; round++) {
		std::atomic<int> ready{0}, won{0}, busy{0};
		std::vector<std::thread> pool;
		for (int i = 0; i < starters; i++)
			pool.emplace_back([&] {
				ready++;
				while (ready < starters)
					std::this_thread::yield();
				const int rc = vkref_start(2);
				(rc == 0 ? won : busy)++;
			});
		for (auto &t : pool)
			t.join();
		ASSERT_EQ(won, 1) << "round " << round;
		ASSERT_EQ(busy, starters - 1);
		ASSERT_EQ(vkref_stop(), 0);
	}
	EXPECT_TRUE(take_reports().empty());
	vkref_set_fault_handler(nullptr);
}

// Starts and stops race with callers.  A caller either gets in, and the
// stop refuses, or is refused as "not running"; nothing else is reported,
// and the counters stay within 0..ncpu throughout.
TEST(KernelLifecycle, StartsAndStopsRaceWithCallers)
{
	constexpr int cpus = 2, callers = 6, cycles = 2000;
	vkref_set_fault_handler(record_fault);
	ASSERT_EQ(vkref_start(cpus), 0);
	std::atomic<bool> done{false};
	std::atomic<int> inside{0}, most{0}, bad{0}, trips{0}, stops{0};
	// Outside a while after every try, refused or not, so that stops get
	// through and a refused caller does not spin on a busy host: longer
	// than the grace for which a CPU stays kept for one that left, so
	// that the line can drain.
	const auto pause = [] {
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	};
	auto in = [&] {
		const int now = ++inside;
		int seen = most.load();
		while (now > seen && !most.compare_exchange_weak(seen, now)) {
		}
	};
	std::vector<std::thread> pool;
	for (int c = 0; c < callers; c++)
		pool.emplace_back([&] {
			const struct veskuser_hyperup *k = vkref_hyperup();
			while (!done) {
				vkref_enter();
				if (!vkref_inside()) {
					pause();  // refused: not running
					continue;
				}
				in();
				bad += stats().running != 1;  // inside keeps it running
				vkref_lock();
				inside--;
				void *cookie = veskuser_component_unschedule();
				veskuser_component_schedule(cookie);
				if (!vkref_inside()) {
					pause();  // stopped while we were out
					continue;
				}
				in();
				bad += stats().running != 1;
				bad += vkref_lock_holds() != 1;
				bad += k->hyp_lwproc_newlwp(0) != 0;
				bad += k->hyp_lwproc_curlwp() == nullptr;
				k->hyp_lwproc_release();
				vkref_unlock();
				inside--;
				vkref_exit();
				trips++;
				pause();
			}
		});
	std::thread monitor([&] {
		while (!done) {
			const vkref_stats s = stats();
			bad += s.inside < 0 || s.inside > cpus || s.waiting < 0;
			std::this_thread::yield();
		}
	});
	// Two controllers, so that starts race with starts and stops too.
	std::vector<std::thread> controllers;
	for (int i = 0; i < 2; i++)
		controllers.emplace_back([&] {
			// Until both sides have had their way often enough.
			for (int n = 0; n < cycles || trips < cycles || stops < cycles / 10;
			     n++) {
				const int stop = vkref_stop();
				bad += stop != 0 && stop != EBUSY && stop != EINVAL;
				stops += stop == 0;
				std::this_thread::yield();
				const int start = vkref_start(cpus);
				bad += start != 0 && start != EBUSY;
				std::this_thread::yield();
			}
		});
	for (auto &t : controllers)
		t.join();
	done = true;
	for (auto &t : pool)
		t.join();
	monitor.join();

	EXPECT_EQ(bad, 0);
	EXPECT_LE(most, cpus);
	for (const report &r : take_reports())
		EXPECT_TRUE(r.fault == "the kernel is not running" ||
			    r.fault.rfind("shutdown refused", 0) == 0)
		    << r.entry << ": " << r.fault;
	const int last = vkref_stop();
	EXPECT_TRUE(last == 0 || last == EINVAL);
	vkref_set_fault_handler(nullptr);
}

const char *kept_call;
void keep_call(const char *, const char *) { kept_call = vkref_fault_call(); }

// Leaving the kernel while one thread alone waits for its CPU gives it the
// CPU at once, rather than keep it for a turn: a thread that leaves and
// comes straight back finds the waiter went first.  While several wait,
// turns stay, and the leaver keeps its CPU for many leaves.  The looper
// starts once the waiters wait (the least and the most of ten rounds: a
// waiter the host stops between counting itself in and taking its place
// lets the looper go again).
long leaves_before_a_waiter_is_in(int waiters)
{
	std::atomic<bool> looping{false}, waiter_in{false};
	long leaves = 0;
	std::thread looper([&] {
		vkref_enter();
		looping = true;
		while (stats().waiting != waiters)
			std::this_thread::yield();
		const auto give_up =
		    std::chrono::steady_clock::now() + std::chrono::seconds(20);
		for (long i = 1; !waiter_in; i++) {
			leaves++;
			if (i % 4096 == 0 && std::chrono::steady_clock::now() > give_up)
				break;
			vkref_exit();
			vkref_enter();
		}
		vkref_exit();
	});
	while (!looping)
		std::this_thread::yield();
	std::vector<std::thread> pool;
	for (int w = 0; w < waiters; w++)
		pool.emplace_back([&] {
			vkref_enter();
			waiter_in = true;
			vkref_exit();
		});
	for (auto &t : pool)
		t.join();
	looper.join();
	return leaves;
}

TEST_F(Kernel1, LeavingWithOneWaiterHandsItTheCpuAndWithSeveralKeepsTurns)
{
	long least = LONG_MAX, most = 0;
	for (int round = 0; round < 10; round++) {
		least = std::min(least, leaves_before_a_waiter_is_in(1));
		most = std::max(most, leaves_before_a_waiter_is_in(2));
	}
	EXPECT_LE(least, 2);
	EXPECT_GE(most, 8);
	EXPECT_TRUE(take_reports().empty());
}

// The default handler prints one line and aborts.  It names the component
// call that reached the entry point, where the library's names can be
// found: not in a static build, whose symbols are hidden.  A handler of
// one's own gets the same name from vkref_fault_call, and null where no
// component call made the call.
TEST(KernelLifecycle, TheDefaultHandlerNamesTheComponentCallAndAborts)
{
	static const struct veskuser_hyperup *const k = vkref_hyperup();
	static int not_an_lwp;
	const struct {
		void (*act)();
		const char *entry, *call, *fault;
	} cases[] = {
	    {[] { veskuser_component_kthread_release(); }, "hyp_lwproc_release",
	     "veskuser_component_kthread_release", "no current lwp to release"},
	    {[] { vkref_enter(); veskuser_component_schedule(nullptr); },
	     "hyp_backend_schedule", "veskuser_component_schedule",
	     "entered while already inside the kernel"},
	    {[] { vkref_enter(); veskuser_component_kthread(); }, "hyp_schedule",
	     "veskuser_component_kthread", "entered while already inside"},
	    {[] { vkref_enter(); (void)veskuser_component_curlwp(); },
	     "hyp_schedule", "veskuser_component_curlwp",
	     "entered while already inside"},
	    {[] { (void)veskuser_component_unschedule(); },
	     "hyp_backend_unschedule", "veskuser_component_unschedule",
	     "called outside the kernel's scheduling context"},
	    {[] {
		     veskuser_component_switchlwp(
			 reinterpret_cast<struct lwp *>(&not_an_lwp));
	     },
	     "hyp_lwproc_switch", "veskuser_component_switchlwp", "is not alive"},
	    // Kernel-side code calling in itself: no component call to name.
	    {[] { vkref_enter(); k->hyp_lwproc_release(); }, "hyp_lwproc_release",
	     nullptr, "no current lwp to release"},
	    {[] { k->hyp_backend_schedule(-1, nullptr); }, "hyp_backend_schedule",
	     nullptr, "negative lock count -1"},
	    {[] { vkref_enter(); k->hyp_backend_schedule(0, nullptr); },
	     "hyp_backend_schedule", nullptr, "entered while already inside"},
	    {[] { vkref_lock(); }, "vkref_lock", nullptr,
	     "called outside the kernel's scheduling context"},
	};
	for (const auto &c : cases) {
		std::string line = std::string("vkref: ") + c.entry;
#ifndef VESKUSER_STATIC
		if (c.call != nullptr)
			line += std::string(" (") + c.call + ")";
#endif
		line += ": ";
		SCOPED_TRACE(line + c.fault);
		const auto escaped = [](const std::string &text) {
			std::string e;
			for (const char ch : text) {
				if (std::strchr("()[]{}.*+?^$|\\", ch) != nullptr)
					e += '\\';
				e += ch;
			}
			return e;
		};
		const std::string pattern = "^" + escaped(line) + "(lwp 0x[0-9a-f]+ )?" +
					    escaped(c.fault);
		EXPECT_DEATH(
		    {
			    vkref_set_fault_handler(nullptr);
			    (void)vkref_start(1);
			    c.act();
		    },
		    pattern);
		std::string named = "none";
#ifndef VESKUSER_STATIC
		if (c.call != nullptr)
			named = c.call;
#endif
		EXPECT_EXIT(
		    {
			    vkref_set_fault_handler(keep_call);
			    (void)vkref_start(1);
			    c.act();
			    std::fprintf(stderr, "kept %s, then %s\n",
					 kept_call ? kept_call : "none",
					 vkref_fault_call() ? "a call" : "none");
			    std::_Exit(0);
		    },
		    ::testing::ExitedWithCode(0), "^kept " + named + ", then none\n");
	}
}

// Outside a handler vkref_fault_call is null, whatever is on the stack: a
// signal handler run while its thread waits for a CPU in
// veskuser_component_schedule gets null, not that call's name.
std::atomic<int> call_in_signal;  // 1: null, 2: a name
void look_in_signal(int)
{
	call_in_signal = vkref_fault_call() == nullptr ? 1 : 2;
}

TEST(KernelFaultCall, OutsideAHandlerIsNullWhateverIsOnTheStack)
{
	vkref_set_fault_handler(record_fault);
	ASSERT_EQ(vkref_start(1), 0);
	struct sigaction sa = {}, old = {};
	sa.sa_handler = look_in_signal;
	ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
	call_in_signal = 0;
	vkref_enter();  // the only CPU, until the waiter's signal is handled
	std::thread waiter([] {
		veskuser_component_schedule(nullptr);  // waits in line
		vkref_exit();
	});
	ASSERT_TRUE(eventually([] { return stats().waiting == 1; }));
	pthread_kill(waiter.native_handle(), SIGUSR1);
	const bool handled = eventually([] { return call_in_signal != 0; });
	vkref_exit();
	waiter.join();
	sigaction(SIGUSR1, &old, nullptr);
	EXPECT_TRUE(handled);
	EXPECT_EQ(call_in_signal, 1) << "a call named outside any handler";
	EXPECT_TRUE(take_reports().empty());
	EXPECT_EQ(vkref_stop(), 0);
	vkref_set_fault_handler(nullptr);
}

// A handler that faults again before it is done still gets its own call
// afterwards: the inner report's end gives the outer one back.
int handler_depth;
const char *outer_call_after_inner = "unset";
void faulting_again(const char *, const char *)
{
	if (handler_depth++ == 0) {
		vkref_unlock();  // inside, holding nothing: a fault of its own
		outer_call_after_inner = vkref_fault_call();
	}
	handler_depth--;
}

TEST(KernelFaultCall, ANestedFaultGivesTheOuterHandlerItsCallBack)
{
#ifdef VESKUSER_STATIC
	GTEST_SKIP() << "a static build's hidden names name no component call";
#endif
	vkref_set_fault_handler(faulting_again);
	ASSERT_EQ(vkref_start(1), 0);
	veskuser_component_kthread_release();  // no lwp to release
	ASSERT_NE(outer_call_after_inner, nullptr);
	EXPECT_STREQ(outer_call_after_inner, "veskuser_component_kthread_release");
	EXPECT_EQ(vkref_stop(), 0);
	vkref_set_fault_handler(nullptr);
}

}  // namespace

#if defined(VKREF_SHARED_LIBRARY)
// A program built before struct vkref_stats grew binds the 0.2 call, which
// must fill the struct as it was, and not a byte past its end.
struct stats_0_2 {
	int ncpu, running, inside, waiting, inside_max;
	long long lwps_alive, lwps_created, faults;
};
extern "C" void vkref_get_stats_0_2(void *stats);
__asm__(".symver vkref_get_stats_0_2,vkref_get_stats@VKREF_0.2");

namespace {

TEST(KernelAbi, TheOldStatsCallFillsTheOldStructOnly)
{
	ASSERT_EQ(vkref_start(3), 0);
	unsigned char buf[sizeof(stats_0_2) + 16];
	std::memset(buf, 0xa5, sizeof buf);
	vkref_get_stats_0_2(buf);
	stats_0_2 old;
	std::memcpy(&old, buf, sizeof old);
	EXPECT_EQ(old.ncpu, 3);
	EXPECT_EQ(old.running, 1);
	EXPECT_EQ(old.lwps_created, 0);
	for (std::size_t i = sizeof(stats_0_2); i < sizeof buf; i++)
		EXPECT_EQ(buf[i], 0xa5) << "byte " << i << " written";
	EXPECT_EQ(vkref_stop(), 0);
}

}  // namespace
#endif

SITE void first_lwp_taker()
{
	veskuser_component_kthread();
	KEEP_FRAME();
}
