// SPDX-License-Identifier: BSD-2-Clause
// Sleep and wakeup in the reference kernel: no wakeup lost, the CPU given
// up while asleep, the holds given back exactly, and the misuses.

#include <vesk/veskuser_component.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vesk/vkref.h>

#include "kernel_fixture.h"

namespace {

using Sleep1 = KernelWith<1>;
using Sleep2 = KernelWith<2>;

constexpr long long long_ns = 60LL * 1000 * 1000 * 1000;

// A host thread's scheduling state ('S' asleep, 'R' runnable) and the CPU
// time it used, in clock ticks, as /proc gives them.
struct host_view {
	char state = '?';
	long long cpu = -1;
};
host_view view_of(pid_t tid)
{
	char path[64];
	std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
	std::ifstream f(path);
	std::string line;
	std::getline(f, line);
	host_view v;
	const size_t name_end = line.rfind(')');
	if (name_end == std::string::npos)
		return v;
	std::istringstream in(line.substr(name_end + 1));
	std::string skip;
	in >> v.state;
	for (int field = 4; field < 14; field++)
		in >> skip;
	long long user = 0, system = 0;
	if (in >> user >> system)
		v.cpu = user + system;
	return v;
}

// Producers hand items to consumers through a queue under the big lock;
// a consumer finding it empty sleeps.  A wakeup lost between a consumer's
// look and its sleep would leave it asleep until its (long) timeout.
TEST_F(Sleep2, ProducersAndConsumersLoseNoWakeupAndNoItem)
{
	constexpr int producers = 8, consumers = 8, items_each = 2000;
	constexpr int total = producers * items_each;
	std::deque<int> queue;  // under the big lock, as is all below
	std::vector<int> delivered(total, 0);
	int taken = 0, timeouts = 0;
	int chan = 0;  // the consumers' wait channel

	std::vector<std::thread> pool;
	for (int p = 0; p < producers; p++)
		pool.emplace_back([&, p] {
			vkref_enter();
			for (int i = 0; i < items_each; i++) {
				vkref_lock();
				queue.push_back(p * items_each + i);
				vkref_wakeup(&chan);
				vkref_unlock();
				if (i % 64 == 0)  // let the others in now and then
					veskuser_component_schedule(
					    veskuser_component_unschedule());
			}
			vkref_exit();
		});
	for (int c = 0; c < consumers; c++)
		pool.emplace_back([&] {
			vkref_enter();
			vkref_lock();
			for (;;) {
				while (queue.empty() && taken < total)
					timeouts += vkref_sleep(&chan, long_ns) == ETIMEDOUT;
				if (queue.empty())
					break;  // all taken
				delivered[static_cast<std::size_t>(queue.front())]++;
				queue.pop_front();
				if (++taken == total)
					vkref_wakeup(&chan);  // the others can stop
			}
			vkref_unlock();
			vkref_exit();
		});
	for (auto &t : pool)
		t.join();

	EXPECT_EQ(taken, total);
	EXPECT_EQ(timeouts, 0);
	int wrong = 0;
	for (int d : delivered)
		wrong += d != 1;
	EXPECT_EQ(wrong, 0) << "items lost or delivered twice";
	const vkref_stats s = stats();
	EXPECT_EQ(s.sleeping, 0);
	EXPECT_EQ(s.inside, 0);
	EXPECT_TRUE(take_reports().empty());
}

// A sleeper holds no CPU: on one CPU another thread gets in meanwhile.
TEST_F(Sleep1, ASleeperGivesItsCpuUp)
{
	int chan = 0;
	std::atomic<int> rc{-1};
	std::thread sleeper([&] {
		vkref_enter();
		rc = vkref_sleep(&chan, long_ns);
		EXPECT_EQ(vkref_inside(), 1);
		vkref_exit();
	});
	wait_until([] { return stats().sleeping == 1; });
	vkref_enter();  // would wait forever if the sleeper kept the CPU
	const vkref_stats s = stats();
	EXPECT_EQ(s.inside, 1);
	EXPECT_EQ(s.waiting, 0);
	EXPECT_EQ(s.sleeping, 1);
	EXPECT_EQ(vkref_wakeup(&chan), 1);
	// Woken, it waits for the CPU this thread holds: waiting, not asleep.
	wait_until([] { return stats().waiting == 1; });
	EXPECT_EQ(stats().sleeping, 0);
	vkref_exit();
	sleeper.join();
	EXPECT_EQ(rc, 0);
	EXPECT_EQ(vkref_wakeup(&chan), 0);
	EXPECT_TRUE(take_reports().empty());
}

// However many holds a sleeper had, it has as many again when it wakes,
// whether woken or timed out, and the lock is free meanwhile.
TEST_F(Sleep2, HoldsComeBackExactly)
{
	for (const int holds : {0, 1, 3}) {
		for (const bool woken : {true, false}) {
			SCOPED_TRACE(testing::Message() << holds << " holds, "
						       << (woken ? "woken" : "timed out"));
			int chan = 0;
			std::atomic<int> rc{-1}, after{-1};
			std::thread sleeper([&] {
				vkref_enter();
				for (int i = 0; i < holds; i++)
					vkref_lock();
				// The longest timeout there is, or 2 ms.
				rc = vkref_sleep(&chan, woken ? LLONG_MAX : 2000000);
				after = vkref_lock_holds();
				while (vkref_lock_holds() > 0)
					vkref_unlock();
				vkref_exit();
			});
			if (woken) {
				wait_until([] { return stats().sleeping == 1; });
				vkref_enter();
				vkref_lock();  // free while it sleeps
				EXPECT_EQ(vkref_wakeup(&chan), 1);
				vkref_unlock();
				vkref_exit();
			}
			sleeper.join();
			EXPECT_EQ(rc, woken ? 0 : ETIMEDOUT);
			EXPECT_EQ(after, holds);
		}
	}
	EXPECT_TRUE(take_reports().empty());
}

// No timeout, or one past what the host can wait for (a 32-bit time_t
// ends 2^31 s on): the sleeper sleeps, using no CPU, until woken.
TEST_F(Sleep1, WithoutAnEndWithinReachTheSleeperSleepsUntilWoken)
{
	for (const long long timeout : {0LL, -1LL, 3000000000000000000LL, LLONG_MAX}) {
		SCOPED_TRACE(testing::Message() << "timeout " << timeout << " ns");
		int chan = 0;
		std::atomic<pid_t> tid{0};
		std::atomic<int> rc{-1};
		std::thread sleeper([&] {
			tid = static_cast<pid_t>(syscall(SYS_gettid));
			vkref_enter();
			rc = vkref_sleep(&chan, timeout);
			vkref_exit();
		});
		// A sleeper that spins is runnable, never asleep on the host.
		EXPECT_TRUE(eventually([&] {
			return rc != -1 || (tid != 0 && stats().sleeping == 1 &&
					    view_of(tid).state == 'S');
		})) << "the sleeper never slept on the host";
		const host_view before = view_of(tid);
		std::this_thread::sleep_for(std::chrono::milliseconds(30));
		const host_view after = view_of(tid);
		const bool asleep = rc == -1;
		EXPECT_TRUE(asleep) << "returned without a wakeup";
		EXPECT_EQ(after.state, 'S');
		EXPECT_EQ(after.cpu, before.cpu) << "used CPU while asleep";
		EXPECT_EQ(vkref_wakeup(&chan), asleep ? 1 : 0);
		sleeper.join();
		EXPECT_EQ(rc, 0);
	}
	EXPECT_TRUE(take_reports().empty());
}

// More sleepers than a wakeup wakes in one batch, woken from outside.
TEST_F(Sleep2, OneWakeupWakesSeventySleepers)
{
	constexpr int sleepers = 70;
	int chan = 0;
	std::atomic<int> woken{0};
	std::vector<std::thread> pool;
	for (int i = 0; i < sleepers; i++)
		pool.emplace_back([&] {
			vkref_enter();
			woken += vkref_sleep(&chan, long_ns) == 0;
			vkref_exit();
		});
	wait_until([] { return stats().sleeping == sleepers; });
	EXPECT_EQ(vkref_wakeup(&chan), sleepers);
	for (auto &t : pool)
		t.join();
	EXPECT_EQ(woken, sleepers);
	EXPECT_TRUE(take_reports().empty());
}

TEST_F(Sleep2, WakeupWakesEverySleeperOnItsChannelOnly)
{
	int chan = 0, other = 0;
	std::vector<std::thread> pool;
	std::atomic<int> woken{0};
	for (int i = 0; i < 4; i++)
		pool.emplace_back([&, i] {
			vkref_enter();
			if (vkref_sleep(i < 3 ? &chan : &other, long_ns) == 0)
				woken++;
			vkref_exit();
		});
	wait_until([] { return stats().sleeping == 4; });
	EXPECT_EQ(vkref_wakeup(&chan), 3);  // from outside the kernel
	wait_until([&] { return woken == 3; });
	EXPECT_EQ(stats().sleeping, 1);
	EXPECT_EQ(vkref_wakeup(&other), 1);
	for (auto &t : pool)
		t.join();
	EXPECT_EQ(woken, 4);
	EXPECT_EQ(vkref_wakeup(nullptr), 0);
	EXPECT_TRUE(take_reports().empty());
}

TEST_F(Sleep2, MisusesAreRefused)
{
	int chan = 0;
	errno = EXDEV;
	EXPECT_EQ(vkref_sleep(&chan, 0), EPERM);  // outside
	auto got = take_reports();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].entry, "vkref_sleep");
	EXPECT_EQ(got[0].fault, "called outside the kernel's scheduling context");

	vkref_enter();
	EXPECT_EQ(vkref_sleep(nullptr, 0), EINVAL);
	EXPECT_EQ(vkref_inside(), 1);
	vkref_exit();
	EXPECT_EQ(errno, EXDEV);
	EXPECT_TRUE(take_reports().empty());

	// No stop while anyone sleeps: it would never get back in.
	std::thread sleeper([&] {
		vkref_enter();
		EXPECT_EQ(vkref_sleep(&chan, long_ns), 0);
		vkref_exit();
	});
	// Counted asleep from before it gives its CPU up: wait for both.
	wait_until([] {
		const vkref_stats s = stats();
		return s.sleeping == 1 && s.inside == 0 && s.waiting == 0;
	});
	EXPECT_EQ(vkref_stop(), EBUSY);
	got = take_reports();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].entry, "vkref_stop");
	EXPECT_EQ(got[0].fault, "shutdown refused: 1 thread(s) asleep");
	EXPECT_EQ(stats().running, 1);
	EXPECT_EQ(vkref_wakeup(&chan), 1);
	sleeper.join();
}

}  // namespace
