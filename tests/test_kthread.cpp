// SPDX-License-Identifier: BSD-2-Clause
// Kernel thread context: each operation is hyp_schedule, its one lwp entry
// point, hyp_unschedule, each exactly once and in that order.

#include <vesk/veskuser_component.h>

#include <climits>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_kernel.h"

namespace {

using fake::slot;

// Such pointers are made-up numbers to compare, never to dereference.
struct lwp *fake_lwp(std::uintptr_t v) { return reinterpret_cast<struct lwp *>(v); }

// One component call and the kernel call expected between schedule and unschedule. The run
// functions capture nothing, so plain function pointers can hold them.
struct operation {
	const char *name;
	slot middle;
	void (*run)();
	std::intptr_t arg0;     // expected int argument of the middle call
	const void *arg1;       // expected pointer argument of the middle call
};

// The kthread row must stay first, because a later test takes operations[0] as its expectation. A
// null lwp has its own row: it must still reach the kernel as a switch.
const operation operations[] = {
    {"kthread", slot::lwproc_newlwp, [] { veskuser_component_kthread(); }, 0, nullptr},
    {"curlwp", slot::lwproc_curlwp, [] { (void)veskuser_component_curlwp(); }, 0, nullptr},
    {"switchlwp", slot::lwproc_switch,
     [] { veskuser_component_switchlwp(fake_lwp(0x1230)); }, 0, fake_lwp(0x1230)},
    {"switchlwp(null)", slot::lwproc_switch,
     [] { veskuser_component_switchlwp(nullptr); }, 0, nullptr},
    {"kthread_release", slot::lwproc_release,
     [] { veskuser_component_kthread_release(); }, 0, nullptr},
};

// The three calls one operation made on this thread, checked for shape.
void expect_framed(const std::vector<fake::call> &log, const operation &op)
{
	// Fatal, because the checks below index three entries.
	ASSERT_EQ(log.size(), 3u);
	EXPECT_EQ(log[0].which, slot::schedule);
	EXPECT_EQ(log[1].which, op.middle);
	EXPECT_EQ(log[1].arg0, op.arg0);
	EXPECT_EQ(log[1].arg1, op.arg1);
	EXPECT_EQ(log[2].which, slot::unschedule);
}

class KThread : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(fake::install());
		// The tests share the main thread's script, so a result or lwp set by one test must not
		// reach the next.
		fake::my_script() = {};
	}
	void TearDown() override { EXPECT_EQ(fake::poisoned_calls(), 0); }
};

TEST_F(KThread, EachOperationIsFramedOnceInOrderThroughTheTableOfTheMoment)
{
	for (int variant : {0, 1, 0})
		for (const operation &op : operations) {
			SCOPED_TRACE(op.name);
			// Installing before each operation also has to empty the log, since nothing else does
			// and exactly three calls are expected.
			ASSERT_TRUE(fake::install(variant));
			op.run();
			const auto log = fake::calls();
			ASSERT_NO_FATAL_FAILURE(expect_framed(log, op));
			for (const fake::call &c : log)
				EXPECT_EQ(c.table, variant);
		}
}

TEST_F(KThread, KthreadReturnsWhateverCreatingTheLwpGives)
{
	// Success or error, the operation must still leave through hyp_unschedule and must not try
	// again: a skipped exit or a retry would change the three-entry log.
	for (int result : {0, 1, 12, 35, -1, INT_MIN, INT_MAX}) {
		SCOPED_TRACE(result);
		fake::clear();
		fake::my_script().newlwp_result = result;
		veskuser_component_kthread();
		ASSERT_NO_FATAL_FAILURE(expect_framed(fake::calls(), operations[0]));
	}
}

TEST_F(KThread, CurlwpReturnsTheKernelsPointerUnchanged)
{
	// Null and the all-ones pointer are ordinary values here and must not be taken for errors.
	for (std::uintptr_t v : {std::uintptr_t{0}, std::uintptr_t{0x1000},
				 std::uintptr_t{1}, ~std::uintptr_t{0}}) {
		SCOPED_TRACE(v);
		fake::my_script().curlwp = fake_lwp(v);
		EXPECT_EQ(veskuser_component_curlwp(), fake_lwp(v));
	}
}

// The pointer must be read before the thread leaves the kernel: a fake that
// forgets the current lwp in hyp_unschedule shows a late read.
struct lwp *forgetful_curlwp;
TEST_F(KThread, CurlwpReadsBeforeLeaving)
{
	struct veskuser_hyperup t = fake::table();
	// Both replacements must be captureless to fit the table's function pointers, so they share
	// the pointer through a global.
	t.hyp_lwproc_curlwp = [] { return forgetful_curlwp; };
	t.hyp_unschedule = [] { forgetful_curlwp = nullptr; };
	ASSERT_EQ(veskuser_init(VESKUSER_VERSION, &t), 0);
	forgetful_curlwp = fake_lwp(0x5000);
	EXPECT_EQ(veskuser_component_curlwp(), fake_lwp(0x5000));
	// Shows that hyp_unschedule really ran and forgot the lwp; without this, the check above could
	// pass with no exit at all.
	EXPECT_EQ(forgetful_curlwp, nullptr);
}

TEST_F(KThread, ThreadsAtOnceEachSeeOnlyTheirOwnCalls)
{
	constexpr int threads = 8, rounds = 200;
	std::vector<std::thread> pool;
	std::vector<std::thread::id> ids(threads);
	for (int t = 0; t < threads; t++)
		pool.emplace_back([t, &ids] {
			ids[static_cast<std::size_t>(t)] = std::this_thread::get_id();
			// Distinct and non-null for each thread: 0x10000 for the first, 0x80000 for the
			// eighth.
			struct lwp *mine = fake_lwp(0x10000u * static_cast<unsigned>(t + 1));
			fake::my_script().curlwp = mine;
			for (int i = 0; i < rounds; i++) {
				veskuser_component_kthread();
				if (veskuser_component_curlwp() != mine)
					ADD_FAILURE() << "thread " << t << " saw another's lwp";
				veskuser_component_switchlwp(mine);
				veskuser_component_kthread_release();
			}
		});
	for (auto &th : pool)
		th.join();

	// Same order as the four calls in a worker's round, since the log is matched against it by
	// position.
	const slot middles[] = {slot::lwproc_newlwp, slot::lwproc_curlwp,
				slot::lwproc_switch, slot::lwproc_release};
	for (int t = 0; t < threads; t++) {
		SCOPED_TRACE(t);
		const auto log = fake::calls_of(ids[static_cast<std::size_t>(t)]);
		// Four operations a round, three kernel calls each: 200 * 4 * 3 = 2400 entries.
		ASSERT_EQ(log.size(), std::size_t{rounds} * 4 * 3);
		// Steps from frame to frame. At i = 15 the frame number is 5, and 5 % 4 = 1 expects
		// lwproc_curlwp at entry 16.
		for (std::size_t i = 0; i < log.size(); i += 3) {
			EXPECT_EQ(log[i].which, slot::schedule);
			EXPECT_EQ(log[i + 1].which, middles[(i / 3) % 4]);
			EXPECT_EQ(log[i + 2].which, slot::unschedule);
			// Of the four middle calls only the switch is handed an lwp, so only there can another
			// thread's pointer show up as an argument.
			if (log[i + 1].which == slot::lwproc_switch) {
				EXPECT_EQ(log[i + 1].arg1,
					  fake_lwp(0x10000u * static_cast<unsigned>(t + 1)));
			}
		}
	}
}

}  // namespace
