// SPDX-License-Identifier: BSD-2-Clause
// fork() in a program that uses the reference kernel: the child keeps
// only the forking thread's share of the kernel and can use it at once.

#include <vesk/veskuser_component.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vesk/vkref.h>

#include "kernel_fixture.h"

namespace {

// How a fork child ended, for a failure's message.
std::string ending(int status)
{
	if (WIFEXITED(status))
		return "exit " + std::to_string(WEXITSTATUS(status));
	return "signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// In the child: each check that fails exits with its own status.
void child_checks(struct lwp *mine)
{
	alarm(60);  // a hang is a failure, not a stuck test run
	int step = 10;
	const auto check = [&step](bool ok) {
		if (!ok)
			_exit(step);
		step++;
	};
	vkref_stats s = stats();
	check(s.inside == 0 && s.waiting == 0 && s.lwps_alive == 1);
	check(veskuser_component_curlwp() == mine);
	veskuser_component_kthread();  // a CPU, though another held it
	struct lwp *fresh = veskuser_component_curlwp();
	check(fresh != nullptr && fresh != mine);
	veskuser_component_kthread_release();
	veskuser_component_switchlwp(mine);
	check(veskuser_component_curlwp() == mine);
	veskuser_component_kthread_release();
	vkref_enter();
	vkref_lock();  // held by a thread the child does not have
	check(vkref_lock_holds() == 1);
	vkref_unlock();
	vkref_exit();
// ThreadSanitizer ends a fork child that makes a thread, and qemu-user
// crashes in one.
#if !defined(VESKUSER_TESTS_TSAN) && !defined(VESKUSER_TESTS_EMULATED)
	// The parent's line, still waiting at the fork, is gone: the child's
	// first waiter is the next served.
	vkref_enter();
	std::atomic<bool> got_in{false};
	std::thread waiter([&] {
		vkref_enter();
		got_in = true;
		vkref_exit();
	});
	check(eventually([] { return stats().waiting == 1; }));
	vkref_exit();
	check(eventually([&] { return got_in.load(); }));
	waiter.join();
#endif
	s = stats();
	check(s.inside == 0 && s.lwps_alive == 0 && s.sleeping == 0);
	check(vkref_stop() == 0);
	check(take_reports().empty());
	_exit(0);
}

TEST(KernelFork, TheChildKeepsOnlyTheForkingThread)
{
	vkref_set_fault_handler(record_fault);
	ASSERT_EQ(vkref_start(1), 0);
	veskuser_component_kthread();  // this thread's lwp, which it keeps
	struct lwp *mine = veskuser_component_curlwp();
	ASSERT_NE(mine, nullptr);

	// One asleep; one inside with the big lock and an lwp of its own; one
	// waiting for the only CPU.
	int chan = 0;
	std::thread sleeper([&] {
		vkref_enter();
		EXPECT_EQ(vkref_sleep(&chan, 60LL * 1000 * 1000 * 1000), 0);
		vkref_exit();
	});
	wait_until([] { return stats().sleeping == 1; });
	std::atomic<int> stage{0};
	std::thread holder([&] {
		vkref_enter();
		ASSERT_EQ(vkref_hyperup()->hyp_lwproc_newlwp(0), 0);
		vkref_lock();
		stage = 1;
		wait_until([&] { return stage == 2; });
		vkref_unlock();
		vkref_hyperup()->hyp_lwproc_release();
		vkref_exit();
	});
	wait_until([&] { return stage == 1; });
	std::thread waiter([] {
		vkref_enter();
		vkref_exit();
	});
	wait_until([] { return stats().waiting == 1; });
	EXPECT_EQ(stats().lwps_alive, 2);

	const pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0)
		child_checks(mine);

	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
	    << "the child's check failed or it crashed: " << ending(status);

	// The parent goes on as it was.
	stage = 2;
	holder.join();
	waiter.join();
	EXPECT_EQ(vkref_wakeup(&chan), 1);
	sleeper.join();
	EXPECT_EQ(veskuser_component_curlwp(), mine);
	veskuser_component_kthread_release();
	EXPECT_EQ(vkref_stop(), 0);
	EXPECT_TRUE(take_reports().empty());
	vkref_set_fault_handler(nullptr);
}

// Forks while threads sleep and wake on one channel: neither side finds
// a sleep bucket caught mid-update, and the child can sleep at once.
using ForkWhileSleeping = KernelWith<2>;
TEST_F(ForkWhileSleeping, NeitherSideFindsABucketMidUpdate)
{
	constexpr int threads = 6, forks = 300;
	int chan = 0;
	std::atomic<bool> stop{false};
	std::vector<std::thread> pool;
	for (int t = 0; t < threads; t++)
		pool.emplace_back([&] {
			vkref_enter();
			while (!stop) {
				vkref_wakeup(&chan);
				vkref_sleep(&chan, 100000);
			}
			vkref_exit();
		});
	wait_until([] { return stats().sleeping > 0; });
	for (int f = 0; f < forks; f++) {
		const pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			alarm(20);  // a bucket left locked hangs the child
			vkref_enter();
			const bool ok = vkref_sleep(&chan, 1000) == ETIMEDOUT &&
					vkref_wakeup(&chan) == 0;
			vkref_exit();
			_exit(ok ? 0 : 1);
		}
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
		    << "fork " << f << ": " << ending(status);
	}
	stop = true;
	for (auto &t : pool)
		t.join();
	EXPECT_EQ(stats().sleeping, 0);
	EXPECT_TRUE(take_reports().empty());
}

}  // namespace
