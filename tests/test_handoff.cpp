// SPDX-License-Identifier: BSD-2-Clause
// The scheduling hand-off: the lock count carried out and back in the cookie.

#include <vesk/veskuser_component.h>

#include <climits>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_kernel.h"

namespace {

using fake::slot;

// Each test gets its own install of the fake kernel's table, and must end with no poisoned call
// counted. The assertion in SetUp is fatal, so a failed install keeps the test body from running.
class HandOff : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_TRUE(fake::install()); }
	void TearDown() override { EXPECT_EQ(fake::poisoned_calls(), 0); }
};

// The int is widened to intptr_t before the cast, so its sign fills the upper half: on a 64-bit
// host -1 becomes a pointer with all bits set, not 0xffffffff.
void *cookie_of(std::intptr_t v) { return reinterpret_cast<void *>(v); }

// Unschedule with the kernel reporting n locks, then schedule with the
// cookie; both kernel calls must see exactly the Part's arguments.
void expect_round_trip(int n)
{
	fake::my_script().nlocks = n;
	void *cookie = veskuser_component_unschedule();
	EXPECT_EQ(cookie, cookie_of(n)) << "widening must be signed";
	veskuser_component_schedule(cookie);

	// The log must be empty on entry, so callers clear it first. A failed ASSERT leaves only this
	// helper, hence the ASSERT_NO_FATAL_FAILURE around the call.
	const auto log = fake::calls_of(std::this_thread::get_id());
	ASSERT_EQ(log.size(), 2u);
	EXPECT_EQ(log[0].which, slot::backend_unschedule);
	EXPECT_EQ(log[0].arg0, 0);
	// The kernel's function returns void, so the count can only come back through this int
	// pointer.
	EXPECT_NE(log[0].arg1, nullptr);
	EXPECT_EQ(log[0].interlock, nullptr);
	EXPECT_EQ(log[1].which, slot::backend_schedule);
	EXPECT_EQ(log[1].arg0, n);
	EXPECT_EQ(log[1].interlock, nullptr);
}

TEST_F(HandOff, ZeroLocksIsANullCookieAndNullIsZero)
{
	fake::my_script().nlocks = 0;
	EXPECT_EQ(veskuser_component_unschedule(), nullptr);
	// Drops the unschedule just logged, so that the size check below counts the schedule alone.
	fake::clear();
	veskuser_component_schedule(nullptr);
	const auto log = fake::calls();
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log[0].which, slot::backend_schedule);
	EXPECT_EQ(log[0].arg0, 0);
}

TEST_F(HandOff, EveryCountComesBackUnchanged)
{
	for (int n : {1, -1, 2, 3, 255, 256, 65536, -65536, INT_MAX,
		      INT_MAX - 1, INT_MIN, INT_MIN + 1, 0x40000000}) {
		SCOPED_TRACE(n);
		fake::clear();
		ASSERT_NO_FATAL_FAILURE(expect_round_trip(n));
	}
}

TEST_F(HandOff, NarrowingKeepsTheLow32Bits)
{
	if (sizeof(void *) < 8)
		GTEST_SKIP() << "pointers are 32 bits wide here";
	const struct {
		std::uint64_t cookie;
		int nlocks;
	} cases[] = {
	    {0x0000000100000000u, 0},
	    {0x1234567800000005u, 5},
	    {0x00000000ffffffffu, -1},
	    {0x7fffffff80000000u, INT_MIN},
	    {0xffffffff7fffffffu, INT_MAX},
	};
	// Only the low half may reach the kernel. For 0x7fffffff80000000 that is 0x80000000, which as
	// an int is INT_MIN, although the cookie as a whole is positive.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.cookie);
		fake::clear();
		veskuser_component_schedule(
		    cookie_of(static_cast<std::intptr_t>(c.cookie)));
		const auto log = fake::calls();
		ASSERT_EQ(log.size(), 1u);
		EXPECT_EQ(log[0].arg0, c.nlocks);
	}
}

TEST_F(HandOff, EachCallReadsItsSlotAtTheCall)
{
	// Going back to table 1 after 0 would expose a function pointer remembered from an earlier
	// round. Nothing clears the log here, so the size check relies on install() doing it.
	for (int variant : {1, 0, 1}) {
		ASSERT_TRUE(fake::install(variant));
		veskuser_component_schedule(veskuser_component_unschedule());
		const auto log = fake::calls();
		ASSERT_EQ(log.size(), 2u);
		for (const fake::call &c : log)
			EXPECT_EQ(c.table, variant);
	}
}

TEST_F(HandOff, ManyThreadsEachSeeOnlyTheirOwnCounts)
{
	// Thread t uses magnitudes from t * 500 to t * 500 + 499, negative for odd t: thread 3 in
	// round 7 reports -1507, thread 2 reports 1007.
	constexpr int threads = 8, rounds = 500;
	// Distinct, sign-varying counts per thread.
	auto count = [](int t, int i) { return (t % 2 ? -1 : 1) * (t * rounds + i); };
	std::vector<std::thread> pool;
	std::vector<std::thread::id> ids(threads);
	// Each worker writes only its own element of ids and bad, so no lock is needed; the main
	// thread reads them after the joins.
	std::vector<int> bad(threads, 0);
	for (int t = 0; t < threads; t++)
		pool.emplace_back([t, &ids, &bad, count] {
			ids[t] = std::this_thread::get_id();
			for (int i = 0; i < rounds; i++) {
				fake::my_script().nlocks = count(t, i);
				void *c = veskuser_component_unschedule();
				if (c != cookie_of(count(t, i)))
					bad[t]++;
				veskuser_component_schedule(c);
			}
		});
	for (auto &th : pool)
		th.join();

	for (int t = 0; t < threads; t++) {
		SCOPED_TRACE(t);
		EXPECT_EQ(bad[t], 0);
		const auto mine = fake::calls_of(ids[t]);
		ASSERT_EQ(mine.size(), std::size_t{rounds} * 2);
		for (int i = 0; i < rounds; i++) {
			EXPECT_EQ(mine[2 * i].which, slot::backend_unschedule);
			EXPECT_EQ(mine[2 * i + 1].which, slot::backend_schedule);
			EXPECT_EQ(mine[2 * i + 1].arg0, count(t, i));
		}
	}
}

}  // namespace
