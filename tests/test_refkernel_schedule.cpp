// SPDX-License-Identifier: BSD-2-Clause
// Chaos mode's schedules: a seed replays its schedule, every decision
// point can hold a thread back, a waiter is passed over a bounded number
// of times, a timeout can win over a wakeup, and the kernel's own state
// (a refused stop, woken sleepers) leaves the schedule sound.  Each test
// runs a kernel of one CPU whose threads line up for it one after another,
// so that only the kernel's decisions order what runs inside.

#include <vesk/veskuser_component.h>
#include <vesk/vkref.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel_fixture.h"
#include "lined_up.h"

namespace {

void host_call()
{
	veskuser_component_schedule(veskuser_component_unschedule());
}

// Runs body(i) on `threads` threads lined up (lined_up.h) for a kernel
// in chaos mode with `seed` (0: plain).
void lined_up(unsigned long long seed, int threads,
	      const std::function<void(int)> &body)
{
	ASSERT_EQ(vkref_chaos(seed), 0);
	testing::internal::CaptureStderr();
	const bool ran = ::lined_up(threads, body);
	testing::internal::GetCapturedStderr();
	EXPECT_TRUE(ran);
	ASSERT_EQ(vkref_chaos(0), 0);
}

class Schedule : public ::testing::Test {
protected:
	void SetUp() override { vkref_set_fault_handler(record_fault); }
	void TearDown() override
	{
		EXPECT_TRUE(take_reports().empty());
		vkref_set_fault_handler(nullptr);
	}
};

// Who ran inside, in order: written on the one CPU only.
struct trace {
	std::vector<int> steps;
	void step(int who) { steps.push_back(who); }
};

// Three threads add to a counter across a host call, losing updates to
// each other, and meet at a barrier of sleeps after each round.
std::vector<int> racy_run(unsigned long long seed)
{
	trace t;
	int counter = 0, arrived = 0, round = 0;  // under the big lock
	lined_up(seed, 3, [&](int me) {
		vkref_lock();
		for (int r = 0; r < 4; r++) {
			t.step(me);
			const int seen = counter;
			host_call();
			counter = seen + 1;
			if (++arrived == 3) {
				arrived = 0;
				round++;
				vkref_wakeup(&round);
			} else {
				for (const int mine = round; round == mine;)
					vkref_sleep(&round, 0);
			}
		}
		vkref_unlock();
	});
	t.step(counter);
	return t.steps;
}

// The same seed, started again in the same process, runs the same
// schedule: the places in the order of first entry start afresh, and the
// calling thread, in every run, takes its stream afresh.  Another seed
// runs another.  (A loaded host can outlast the kernel's bound on a host
// call, and move a replay; a replay that differs is allowed, a seed that
// never replays is not.)
TEST_F(Schedule, ASeedReplaysItsScheduleInTheSameProcess)
{
	constexpr int seeds = 6, replays = 3;
	int same = 0;
	std::vector<std::vector<int>> firsts;
	for (unsigned long long seed = 1; seed <= seeds; seed++) {
		SCOPED_TRACE(seed);
		const std::vector<int> first = racy_run(seed);
		for (int r = 0; r < replays; r++)
			same += racy_run(seed) == first;
		firsts.push_back(first);
	}
	EXPECT_GE(same, seeds * replays - 2) << same << " of " << seeds * replays;
	std::sort(firsts.begin(), firsts.end());
	EXPECT_GT(std::unique(firsts.begin(), firsts.end()) - firsts.begin(), 1)
	    << "every seed ran the same schedule";
}

// Who ran inside in thread 0's stretches across a point, each marked by a
// 0 before and after: how many held 1s.  For a sleep's point, before the
// sleeper is registered, thread 1's wakeups found nobody (2), then it.
int held_stretches(const std::vector<int> &steps, bool sleep)
{
	int holds = 0;
	for (std::size_t i = 0; i < steps.size(); i++) {
		if (steps[i] != 0)
			continue;
		std::size_t j = i + 1;
		bool nobody = false, held = false;
		for (; j < steps.size() && steps[j] != 0; j++) {
			nobody |= steps[j] == 2;
			held |= !sleep || (nobody && steps[j] == 1);
		}
		holds += held;
		i = j;
	}
	return holds;
}

// Each decision point can hold the running thread back and give its CPU
// to the other.  Thread 0 marks each stretch it makes across the point
// with a step before and after, with no other decision point between
// them; thread 1, which holds the big lock only between two of its own
// points, steps whenever it gets the CPU.  A step of thread 1's inside a
// stretch is a hold at that point.
TEST_F(Schedule, EveryDecisionPointCanHoldTheThreadBack)
{
	static const struct veskuser_hyperup *const k = vkref_hyperup();
	struct point_case {
		const char *name;
		void (*before)(), (*op)(), (*after)();
		bool sleep;
	};
	static int chan;
	const point_case cases[] = {
	    {"lock", [] {}, [] { vkref_lock(); }, [] { vkref_unlock(); }, false},
	    {"unlock", [] { vkref_lock(); }, [] { vkref_unlock(); }, [] {}, false},
	    {"wakeup", [] {}, [] { vkref_wakeup(&chan + 1); }, [] {}, false},
	    {"lwp creation", [] {}, [] { k->hyp_lwproc_newlwp(0); },
	     [] { k->hyp_lwproc_release(); }, false},
	    {"lwp release", [] { k->hyp_lwproc_newlwp(0); },
	     [] { k->hyp_lwproc_release(); }, [] {}, false},
	    // Points of its own first, where thread 1's hold from the last
	    // hand-over runs out.
	    {"sleep",
	     [] {
		     for (int i = 0; i < 4; i++)
			     vkref_wakeup(&chan + 1);
	     },
	     [] { vkref_sleep(&chan, 0); }, [] {}, true},
	};
	for (const point_case &c : cases) {
		SCOPED_TRACE(c.name);
		int holds = 0;
		for (unsigned long long seed = 1; seed <= 10; seed++) {
			std::vector<int> steps;  // on the one CPU
			bool done = false;
			lined_up(seed, 2, [&](int me) {
				if (me == 0) {
					for (int r = 0; r < 20; r++) {
						c.before();
						steps.push_back(0);
						c.op();
						steps.push_back(0);
						c.after();
					}
					done = true;
					return;
				}
				vkref_lock();
				while (!done) {
					const bool found = !c.sleep || vkref_wakeup(&chan) > 0;
					steps.push_back(found ? 1 : 2);
					vkref_unlock();
					host_call();
					vkref_lock();
				}
				vkref_unlock();
			});
			holds += held_stretches(steps, c.sleep);
		}
		EXPECT_GT(holds, 0) << "never held back at " << c.name;
	}
}

// Coming back from a step out to the CPU kept for it, a thread may yet be
// held back.  Thread 0 steps out while nothing else is in the kernel, so
// that its CPU is kept, and lets thread 1 come in meanwhile, from outside,
// to wait; back, thread 0 goes on, or thread 1 steps first.
TEST_F(Schedule, ComingBackToAKeptCpuCanHoldTheThreadBack)
{
	int holds = 0;
	for (unsigned long long seed = 1; seed <= 10; seed++) {
		std::vector<int> steps;  // inside, on the one CPU
		std::atomic<int> asked{0}, done{0};
		std::thread other;
		lined_up(seed, 1, [&](int) {
			other = std::thread([&] {
				for (int r = 1; r <= 20; r++) {
					while (asked < r)
						std::this_thread::yield();
					vkref_enter();
					steps.push_back(1);
					vkref_exit();
					done = r;
				}
			});
			for (int r = 1; r <= 20; r++) {
				while (done < r - 1)
					host_call();  // the one before is gone
				steps.push_back(0);
				void *cookie = veskuser_component_unschedule();
				asked = r;
				while (stats().waiting != 1)
					std::this_thread::yield();
				veskuser_component_schedule(cookie);
				steps.push_back(0);
			}
			while (done < 20)
				host_call();
		});
		other.join();
		holds += held_stretches(steps, false);
	}
	EXPECT_GT(holds, 0);
}

// A sleep that chaos mode ends at once still lets the big lock go, and
// another thread can take it meanwhile.
TEST_F(Schedule, ASleepEndedAtOnceLetsTheBigLockGo)
{
	int cuts = 0, let_go = 0;
	for (unsigned long long seed = 1; seed <= 10; seed++) {
		int counter = 0;  // under the big lock
		bool done = false;
		lined_up(seed, 2, [&](int me) {
			vkref_lock();
			if (me == 0) {
				static int never;
				for (int r = 0; r < 30; r++) {
					const int seen = counter;
					if (vkref_sleep(&never, 1000000) == 0) {
						cuts++;  // nobody wakes it: chaos mode ended it
						let_go += counter != seen;
					}
				}
				done = true;
			} else {
				while (!done) {
					counter++;
					vkref_unlock();
					host_call();
					vkref_lock();
				}
			}
			vkref_unlock();
		});
	}
	EXPECT_GT(cuts, 0);
	EXPECT_GT(let_go, 0) << "of " << cuts << " sleeps ended at once";
}

// Sixteen threads step out and back in over and over: at each hand-over
// the CPU goes to one of those that could have it, but one passed over 3
// times goes first, after a hold of at most 4 of the kernel's decisions.
// Between two turns of a thread, the others then have at most 30 turns
// (seeds 1 to 30); a draw among them alone passes a thread over 39 times
// and more in each.
TEST_F(Schedule, NoWaiterIsPassedOverForLong)
{
	constexpr int threads = 16, rounds = 60;
	std::size_t worst = 0;
	for (unsigned long long seed = 1; seed <= 5; seed++) {
		std::vector<int> turns;  // who has the CPU, each time it changes hands
		lined_up(seed, threads, [&](int me) {
			for (int r = 0; r < rounds; r++) {
				if (turns.empty() || turns.back() != me)
					turns.push_back(me);
				host_call();
			}
		});
		std::vector<std::size_t> last(threads, 0);
		for (std::size_t i = 0; i < turns.size(); i++) {
			const auto me = static_cast<std::size_t>(turns[i]);
			if (last[me] != 0)
				worst = std::max(worst, i - last[me] - 1);
			last[me] = i + 1;
		}
	}
	EXPECT_LE(worst, 34u);
}

// A timed sleep woken before its deadline may yet time out, as if the
// wakeup had come too late: at its deadline, with ETIMEDOUT, the wakeup
// counted by the waker missed.  Either end comes in a few seeds.  (A
// sleep chaos mode ends at once is slept again.)
TEST_F(Schedule, ATimeoutMayWinOverAWakeupThatCameFirst)
{
	constexpr long long timeout_ns = 20000000;
	int timed_out = 0, woken = 0;
	for (unsigned long long seed = 1; seed <= 24; seed++) {
		SCOPED_TRACE(seed);
		bool found = false, gone = false;  // under the big lock
		int rc = -1;
		long long slept_ns = 0;
		static int chan;
		lined_up(seed, 2, [&](int me) {
			vkref_lock();
			if (me == 0) {
				do {
					const auto from = std::chrono::steady_clock::now();
					rc = vkref_sleep(&chan, timeout_ns);
					slept_ns = std::chrono::duration_cast<
						       std::chrono::nanoseconds>(
						       std::chrono::steady_clock::now() - from)
						       .count();
				} while (rc == 0 && !found);
				gone = true;
			} else {
				while (!gone && !(found = vkref_wakeup(&chan) > 0)) {
					vkref_unlock();
					host_call();
					vkref_lock();
				}
			}
			vkref_unlock();
		});
		if (!found)
			continue;  // its own deadline came first
		if (rc == ETIMEDOUT) {
			timed_out++;
			EXPECT_GE(slept_ns, timeout_ns);
		} else {
			EXPECT_EQ(rc, 0);
			woken++;
		}
	}
	EXPECT_GT(timed_out, 0);
	EXPECT_GT(woken, 0);
}

// A stop refused while threads are in leaves chaos mode on, and the line
// as it was: the thread waiting gets the CPU when the one inside leaves.
TEST_F(Schedule, ARefusedStopLeavesChaosModeOnAndTheWaiterIsLetIn)
{
	ASSERT_EQ(vkref_chaos(21), 0);
	testing::internal::CaptureStderr();
	ASSERT_EQ(vkref_start(1), 0);
	testing::internal::GetCapturedStderr();
	std::atomic<bool> in{false}, leave{false}, waiter_in{false};
	std::thread inside([&] {
		vkref_enter();
		in = true;
		while (!leave)
			std::this_thread::yield();
		vkref_exit();
	});
	while (!in)
		std::this_thread::yield();
	std::thread waiter([&] {
		vkref_enter();
		waiter_in = true;
		vkref_exit();
	});
	ASSERT_TRUE(eventually([] { return stats().waiting == 1; }));
	EXPECT_EQ(vkref_stop(), EBUSY);
	const std::vector<report> got = take_reports();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].fault, "shutdown refused: 2 thread(s) inside the kernel "
				"or on their way in");
	EXPECT_EQ(vkref_chaos_seed(), 21u);
	leave = true;
	inside.join();
	EXPECT_TRUE(eventually([&] { return waiter_in.load(); }));
	waiter.join();
	EXPECT_EQ(vkref_stop(), 0);
	ASSERT_EQ(vkref_chaos(0), 0);
}

// A sleeper woken is a candidate for the CPU until it has one, and no
// longer: once in, it is inside, the one on the CPU; once gone, the thread
// left runs a thousand steps out as before, nothing counted waiting or
// asleep.
TEST_F(Schedule, AWokenSleeperOnceInIsNoLongerOnItsWay)
{
	for (unsigned long long seed = 1; seed <= 5; seed++) {
		SCOPED_TRACE(seed);
		std::atomic<bool> stepped{false};
		bool asleep = false;  // under the big lock
		lined_up(seed, 2, [&](int me) {
			vkref_lock();
			if (me == 0) {
				asleep = true;
				while (asleep)
					vkref_sleep(&asleep, 0);
				const vkref_stats s = stats();
				EXPECT_EQ(s.inside, 1);
				EXPECT_EQ(s.sleeping, 0);
				vkref_unlock();
				return;
			}
			while (!asleep) {
				vkref_unlock();
				host_call();
				vkref_lock();
			}
			asleep = false;
			vkref_wakeup(&asleep);
			vkref_unlock();
			for (int r = 0; r < 1000; r++)
				host_call();
			const vkref_stats s = stats();
			EXPECT_EQ(s.waiting, 0);
			EXPECT_EQ(s.sleeping, 0);
			stepped = true;
		});
		EXPECT_TRUE(stepped);
	}
}

}  // namespace
