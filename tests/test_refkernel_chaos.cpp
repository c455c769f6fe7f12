// SPDX-License-Identifier: BSD-2-Clause
// Chaos mode: how it is asked for, what it says, and that a correct
// component run under it, by many threads, across a fork too, sees nothing
// go wrong.  tests/races/ shows what it finds.

#include <vesk/veskuser_component.h>
#include <vesk/vkref.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(VKREF_SHARED_LIBRARY)
#include <dlfcn.h>
#endif

#include "kernel_fixture.h"

namespace {

std::string chaos_line(const std::string &seed)
{
	return "vkref: chaos mode, seed " + seed + " (VKREF_CHAOS=" + seed +
	       " runs this schedule again)\n";
}

// VKREF_CHAOS as the environment gives it; vkref_chaos is never called in
// this test's process, so that the environment counts.
TEST(KernelChaos, TheEnvironmentAsksForItOrIsRefusedSayingWhy)
{
	const std::string refused =
	    " is not 0, a seed from 1 to 18446744073709551615, or random; "
	    "chaos mode is off\n";
	struct {
		const char *value;  // null: unset
		unsigned long long seed;
		std::string said;
	} const cases[] = {
	    {nullptr, 0, ""},
	    {"0", 0, ""},
	    {"1", 1, chaos_line("1")},
	    {"18446744073709551615", 18446744073709551615ull,
	     chaos_line("18446744073709551615")},
	    {"18446744073709551616", 0, "vkref: VKREF_CHAOS='18446744073709551616'" + refused},
	    {"", 0, "vkref: VKREF_CHAOS=''" + refused},
	    {"-1", 0, "vkref: VKREF_CHAOS='-1'" + refused},
	    {"+1", 0, "vkref: VKREF_CHAOS='+1'" + refused},
	    {" 1", 0, "vkref: VKREF_CHAOS=' 1'" + refused},
	    {"1 ", 0, "vkref: VKREF_CHAOS='1 '" + refused},
	    {"12x", 0, "vkref: VKREF_CHAOS='12x'" + refused},
	    {"Random", 0, "vkref: VKREF_CHAOS='Random'" + refused},
	    // Shown without its control bytes: the escape, a C1 control in
	    // UTF-8 and alone; and cut.
	    {"\x1b[2J\xc2\x9b" "1m\x9b", 0, "vkref: VKREF_CHAOS='?[2J??1m?'" + refused},
	    {"1234567890123456789012345678901234567890", 0,
	     "vkref: VKREF_CHAOS='12345678901234567890123456789012...'" + refused},
	};
	vkref_set_fault_handler(record_fault);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
		if (c.value != nullptr)
			setenv("VKREF_CHAOS", c.value, 1);
		else
			unsetenv("VKREF_CHAOS");
		testing::internal::CaptureStderr();
		ASSERT_EQ(vkref_start(1), 0);
		EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said);
		EXPECT_EQ(vkref_chaos_seed(), c.seed);
		EXPECT_EQ(vkref_stop(), 0);
		EXPECT_EQ(vkref_chaos_seed(), 0u);  // off once stopped
	}
	setenv("VKREF_CHAOS", "random", 1);
	testing::internal::CaptureStderr();
	ASSERT_EQ(vkref_start(1), 0);
	const unsigned long long drawn = vkref_chaos_seed();
	EXPECT_NE(drawn, 0u);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  chaos_line(std::to_string(drawn)));
	EXPECT_EQ(vkref_stop(), 0);
	unsetenv("VKREF_CHAOS");
	EXPECT_TRUE(take_reports().empty());
	vkref_set_fault_handler(nullptr);
}

TEST(KernelChaos, TheCallAsksForTheNextStartOverTheEnvironment)
{
	setenv("VKREF_CHAOS", "5", 1);
	vkref_set_fault_handler(record_fault);
	ASSERT_EQ(vkref_chaos(0), 0);  // off, whatever the environment says
	testing::internal::CaptureStderr();
	ASSERT_EQ(vkref_start(1), 0);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	EXPECT_EQ(vkref_chaos_seed(), 0u);
	EXPECT_EQ(vkref_chaos(9), EBUSY);  // not while it runs
	EXPECT_EQ(vkref_chaos_seed(), 0u);
	EXPECT_EQ(vkref_stop(), 0);
	ASSERT_EQ(vkref_chaos(9), 0);
	testing::internal::CaptureStderr();
	ASSERT_EQ(vkref_start(1), 0);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), chaos_line("9"));
	EXPECT_EQ(vkref_chaos_seed(), 9u);
	EXPECT_EQ(vkref_stop(), 0);
	ASSERT_EQ(vkref_chaos(0), 0);
	unsetenv("VKREF_CHAOS");
	EXPECT_TRUE(take_reports().empty());
	vkref_set_fault_handler(nullptr);
}

// Every line, that of a fault a component call made (named where the
// library's names can be found) too.
TEST(KernelChaosDeathTest, TheDefaultHandlersLineNamesTheSeed)
{
	const struct {
		void (*act)();
		const char *line;
	} cases[] = {
	    {[] { vkref_exit(); },
	     "\nvkref: vkref_exit: called outside the kernel's scheduling "
	     "context \\[chaos seed 77\\]\n"},
	    {[] {
		     vkref_enter();
		     veskuser_component_schedule(nullptr);
	     },
#ifndef VESKUSER_STATIC
	     "\nvkref: hyp_backend_schedule \\(veskuser_component_schedule\\): "
#else
	     "\nvkref: hyp_backend_schedule: "
#endif
	     "entered while already inside the kernel \\[chaos seed 77\\]\n"},
	};
	for (const auto &c : cases)
		EXPECT_DEATH(
		    {
			    vkref_set_fault_handler(nullptr);
			    vkref_chaos(77);
			    (void)vkref_start(1);
			    c.act();
		    },
		    c.line);
}

#if defined(VKREF_SHARED_LIBRARY)
TEST(KernelChaos, TheCallsAreExportedUnderTheirOwnVersion)
{
	for (const char *name : {"vkref_chaos", "vkref_chaos_seed"})
		EXPECT_NE(dlvsym(RTLD_DEFAULT, name, "VKREF_0.4"), nullptr) << name;
}
#endif

// A correct component: threads that step out with the big lock, make
// lwps, and take turns by sleep and wakeup, on two CPUs, for a few seeds.
void correct_work(int threads, int rounds, long &counter, int &turn)
{
	std::vector<std::thread> pool;
	for (int t = 0; t < threads; t++)
		pool.emplace_back([&, t] {
			veskuser_component_kthread();
			vkref_enter();
			vkref_lock();
			for (int r = 0; r < rounds; r++) {
				veskuser_component_schedule(
				    veskuser_component_unschedule());
				counter++;
				while (turn % threads != t)
					vkref_sleep(&turn, 0);
				turn++;
				vkref_wakeup(&turn);
			}
			vkref_unlock();
			vkref_exit();
			veskuser_component_kthread_release();
		});
	for (auto &th : pool)
		th.join();
}

TEST(KernelChaos, ACorrectComponentSeesNothingGoWrong)
{
	vkref_set_fault_handler(record_fault);
	for (const unsigned long long seed : {1ull, 2ull, 3ull}) {
		SCOPED_TRACE(seed);
		ASSERT_EQ(vkref_chaos(seed), 0);
		testing::internal::CaptureStderr();
		ASSERT_EQ(vkref_start(2), 0);
		testing::internal::GetCapturedStderr();
		constexpr int threads = 4, rounds = 30;
		long counter = 0;  // both under the big lock
		int turn = 0;
		correct_work(threads, rounds, counter, turn);
		EXPECT_EQ(counter, threads * rounds);
		EXPECT_EQ(turn, threads * rounds);
		const vkref_stats s = stats();
		EXPECT_EQ(s.lwps_alive, 0);
		EXPECT_EQ(s.lwps_created, threads);
		EXPECT_EQ(vkref_stop(), 0);
		EXPECT_TRUE(take_reports().empty());
	}
	ASSERT_EQ(vkref_chaos(0), 0);
	vkref_set_fault_handler(nullptr);
}

// A thread outside the kernel that wakes a timed sleeper decides, with
// its own draw, whether the timeout wins, across starts with a seed each:
// it reads a start's seed only after the start wrote it (ThreadSanitizer
// would report a read unordered with the write).
TEST(KernelChaos, AWakeupFromOutsideReadsTheSeedOfItsRun)
{
	vkref_set_fault_handler(record_fault);
	std::atomic<bool> stop{false};
	static int chan;
	std::thread waker([&] {
		while (!stop)
			vkref_wakeup(&chan);
	});
	for (unsigned long long seed = 1; seed <= 100; seed++) {
		ASSERT_EQ(vkref_chaos(seed), 0);
		testing::internal::CaptureStderr();
		ASSERT_EQ(vkref_start(1), 0);
		testing::internal::GetCapturedStderr();
		std::thread([] {
			vkref_enter();
			vkref_sleep(&chan, 1000000);
			vkref_exit();
		}).join();
		EXPECT_EQ(vkref_stop(), 0);
	}
	stop = true;
	waker.join();
	ASSERT_EQ(vkref_chaos(0), 0);
	EXPECT_TRUE(take_reports().empty());
	vkref_set_fault_handler(nullptr);
}

// Forks while other threads step in and out: the child, still in chaos
// mode, has the kernel to itself and can stop it.
TEST(KernelChaos, AForkChildStaysSane)
{
	vkref_set_fault_handler(record_fault);
	ASSERT_EQ(vkref_chaos(11), 0);
	testing::internal::CaptureStderr();
	ASSERT_EQ(vkref_start(1), 0);
	testing::internal::GetCapturedStderr();
	std::atomic<bool> stop{false};
	std::vector<std::thread> churn;
	for (int t = 0; t < 2; t++)
		churn.emplace_back([&] {
			vkref_enter();
			vkref_lock();
			while (!stop.load())
				veskuser_component_schedule(
				    veskuser_component_unschedule());
			vkref_unlock();
			vkref_exit();
		});
	for (int k = 0; k < 4; k++) {
		const pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			alarm(20);  // a hang is a failure
			int chan = 0;
			vkref_enter();
			vkref_lock();
			const int rc = vkref_sleep(&chan, 1000000);
			vkref_unlock();
			vkref_exit();
			veskuser_component_kthread();
			veskuser_component_kthread_release();
			const bool ok = (rc == 0 || rc == ETIMEDOUT) &&
					vkref_chaos_seed() == 11 &&
					vkref_stop() == 0 && take_reports().empty();
			_exit(ok ? 0 : 1);
		}
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	stop = true;
	for (auto &th : churn)
		th.join();
	EXPECT_EQ(vkref_stop(), 0);
	EXPECT_TRUE(take_reports().empty());
	ASSERT_EQ(vkref_chaos(0), 0);
	vkref_set_fault_handler(nullptr);
}

}  // namespace
