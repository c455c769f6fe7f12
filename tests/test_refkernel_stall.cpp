// SPDX-License-Identifier: BSD-2-Clause
// Stalls: every thread in the kernel asleep with no deadline for
// VKREF_STALL seconds is one fault of vkref_sleep's, naming each sleeper,
// after which each returns EDEADLK, in plain mode and in chaos mode; a
// thread inside, on its way in, stepped out or asleep with a deadline is
// no stall; and the variable's values.

#include <vesk/veskuser_component.h>
#include <vesk/vkref.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "kernel_fixture.h"

namespace {

struct stall_after {
	explicit stall_after(const char *seconds) { setenv("VKREF_STALL", seconds, 1); }
	~stall_after() { unsetenv("VKREF_STALL"); }
	stall_after(const stall_after &) = delete;
	stall_after &operator=(const stall_after &) = delete;
};

void start(int cpus, unsigned long long seed)
{
	ASSERT_EQ(vkref_chaos(seed), 0);
	testing::internal::CaptureStderr();
	ASSERT_EQ(vkref_start(cpus), 0);
	testing::internal::GetCapturedStderr();
}

// A stall report taken apart: its count, and each sleeper named, with the
// "and N more" after them; `ok` if it has the report's form.
struct stall_report {
	bool ok = false;
	int n = 0, more = 0;
	struct sleeper {
		int tid;
		std::string wchan, site;
	};
	std::vector<sleeper> named;
};

stall_report parse(const std::string &fault)
{
	stall_report r;
	const std::string tail = " s with no deadline, none inside, coming in or "
				 "stepped out: ";
	int whole = 0, tenth = 0, at = 0;
	if (std::sscanf(fault.c_str(), "stall: %d thread(s) asleep for %d.%1d s%n",
			&r.n, &whole, &tenth, &at) != 3 ||
	    fault.compare(static_cast<std::size_t>(at) - 2, tail.size(), tail) != 0)
		return r;
	std::size_t from = static_cast<std::size_t>(at) - 2 + tail.size();
	for (;;) {
		const std::size_t end = std::min(fault.find("; ", from), fault.size());
		const std::string one = fault.substr(from, end - from);
		char wchan[32];
		int tid = 0, site_at = 0;
		if (std::sscanf(one.c_str(), "and %d more%n", &r.more, &site_at) == 1 &&
		    static_cast<std::size_t>(site_at) == one.size()) {
			r.ok = end == fault.size();
			return r;
		}
		if (std::sscanf(one.c_str(), "thread %d on %31s at %n", &tid, wchan,
				&site_at) != 2 ||
		    site_at == 0 || static_cast<std::size_t>(site_at) >= one.size())
			return r;
		r.named.push_back({tid, wchan, one.substr(static_cast<std::size_t>(site_at))});
		if (end == fault.size()) {
			r.ok = true;
			return r;
		}
		from = end + 2;
	}
}

std::string hex(const void *p)
{
	char s[32];
	std::snprintf(s, sizeof s, "%p", p);
	return s;
}

class Stall : public ::testing::TestWithParam<unsigned long long> {
protected:
	void SetUp() override { vkref_set_fault_handler(record_fault); }
	void TearDown() override
	{
		EXPECT_EQ(vkref_stop(), 0);
		ASSERT_EQ(vkref_chaos(0), 0);
		vkref_set_fault_handler(nullptr);
	}
};

// Two threads, each asleep until the other wakes it: one report, naming
// both, each by its thread id, its channel and the site of its sleep in
// this program, and both sleeps then return EDEADLK.
TEST_P(Stall, ADeadlockIsReportedOnceAndItsSleepsReturnEdeadlk)
{
	const stall_after limit("0.2");
	start(2, GetParam());
	int flag[2] = {0, 0};
	std::atomic<int> tid[2] = {0, 0};
	int rc[2] = {-1, -1};
	std::vector<std::thread> pair;
	for (int me = 0; me < 2; me++)
		pair.emplace_back([&, me] {
			tid[me] = static_cast<int>(gettid());
			vkref_enter();
			vkref_lock();
			while (!flag[me] && (rc[me] = vkref_sleep(&flag[me], 0)) != EDEADLK) {
			}
			flag[1 - me] = 1;
			vkref_wakeup(&flag[1 - me]);
			vkref_unlock();
			vkref_exit();
		});
	for (auto &t : pair)
		t.join();
	const std::vector<report> got = take_reports();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].entry, "vkref_sleep");
	const std::string &fault = got[0].fault;
	const stall_report r = parse(fault);
	ASSERT_TRUE(r.ok) << fault;
	EXPECT_EQ(r.n, 2);
	ASSERT_EQ(r.named.size(), 2u) << fault;
	for (int me = 0; me < 2; me++) {
		const auto &one = r.named[r.named[0].tid == tid[me] ? 0 : 1];
		EXPECT_EQ(one.tid, tid[me]) << fault;
		EXPECT_EQ(one.wchan, hex(&flag[me])) << fault;
		// This program's site, with its function if the program exports
		// it: "kernel_tests+0xADDR" or "function+0xOFF (kernel_tests+0xADDR)".
		EXPECT_TRUE(one.site.rfind("kernel_tests+0x", 0) == 0 ||
			    one.site.find(" (kernel_tests+0x") != std::string::npos)
		    << one.site;
		EXPECT_EQ(rc[me], EDEADLK);
	}
}

// Past six sleepers the report counts the rest, and names the first six
// to fall asleep, in that order.
TEST_P(Stall, AReportNamesTheFirstSixSleepersAndCountsTheRest)
{
	const stall_after limit("0.1");
	start(1, GetParam());
	constexpr int sleepers = 8;
	int chan = 0;
	std::vector<int> tids(sleepers);
	std::vector<std::thread> pool;
	for (int i = 0; i < sleepers; i++) {
		pool.emplace_back([&, i] {
			tids[static_cast<std::size_t>(i)] = static_cast<int>(gettid());
			vkref_enter();
			while (vkref_sleep(&chan, 0) != EDEADLK) {
			}
			vkref_exit();
		});
		ASSERT_TRUE(eventually([&] { return stats().sleeping == i + 1; }));
	}
	for (auto &t : pool)
		t.join();
	const std::vector<report> got = take_reports();
	ASSERT_EQ(got.size(), 1u);
	const stall_report r = parse(got[0].fault);
	ASSERT_TRUE(r.ok) << got[0].fault;
	EXPECT_EQ(r.n, 8);
	EXPECT_EQ(r.more, 2);
	ASSERT_EQ(r.named.size(), 6u);
	for (std::size_t i = 0; i < 6; i++) {
		EXPECT_EQ(r.named[i].tid, tids[i]) << got[0].fault;
		EXPECT_EQ(r.named[i].wchan, hex(&chan));
	}
}

// A thread that will come back is no stall, however long it takes: inside
// the kernel, stepped out, or asleep with a deadline.
// Then it wakes the sleeper, which returns 0 with nothing reported.
TEST_P(Stall, ASleeperIsNoStallWhileAnotherWillComeBack)
{
	const stall_after limit("0.1");
	start(1, GetParam());
	const auto a_while = std::chrono::milliseconds(300);
	int chan = 0;
	const struct {
		const char *name;
		std::function<void()> meanwhile;
	} cases[] = {
	    {"inside", [&] { std::this_thread::sleep_for(a_while); }},
	    {"stepped out",
	     [&] {
		     void *cookie = veskuser_component_unschedule();
		     std::this_thread::sleep_for(a_while);
		     veskuser_component_schedule(cookie);
	     }},
	    {"asleep with a deadline",
	     [&] {
		     static int own;
		     vkref_sleep(&own, std::chrono::nanoseconds(a_while).count());
	     }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		int rc = -1;
		std::thread sleeper([&] {
			vkref_enter();
			rc = vkref_sleep(&chan, 0);
			vkref_exit();
		});
		ASSERT_TRUE(eventually([] { return stats().sleeping == 1; }));
		vkref_enter();
		c.meanwhile();
		vkref_wakeup(&chan);
		vkref_exit();
		sleeper.join();
		EXPECT_EQ(rc, 0);
		EXPECT_TRUE(take_reports().empty());
	}
}

INSTANTIATE_TEST_SUITE_P(PlainAndChaos, Stall, testing::Values(0ull, 13ull),
			 [](const testing::TestParamInfo<unsigned long long> &i) {
				 return i.param == 0 ? std::string("Plain")
						     : "ChaosSeed" + std::to_string(i.param);
			 });

// VKREF_STALL is a number of seconds, with decimals, or 0 for none; any
// other value is said at the start, shown without its control bytes, and
// the default of 10 s stays.
TEST(KernelStallValue, ANumberOfSecondsOrZeroIsTakenAndAnythingElseRefused)
{
	const std::string refused =
	    " is not a number of seconds, such as 10 or 0.5, or 0 for none; "
	    "a stall is reported after 10 s\n";
	const struct {
		const char *value;
		std::string said;
	} cases[] = {
	    {"10", ""}, {"0.5", ""}, {".25", ""}, {"3.", ""}, {"0", ""},
	    {"1000000000", ""},
	    {"", "vkref: VKREF_STALL=''" + refused},
	    {".", "vkref: VKREF_STALL='.'" + refused},
	    {"-1", "vkref: VKREF_STALL='-1'" + refused},
	    {"1e3", "vkref: VKREF_STALL='1e3'" + refused},
	    {" 1", "vkref: VKREF_STALL=' 1'" + refused},
	    {"10s", "vkref: VKREF_STALL='10s'" + refused},
	    {"1.2.3", "vkref: VKREF_STALL='1.2.3'" + refused},
	    {"1000000001", "vkref: VKREF_STALL='1000000001'" + refused},
	    // The escape and a C1 control, in UTF-8 and alone.
	    {"\x1b[2J\xc2\x9b" "1m\x9b", "vkref: VKREF_STALL='?[2J??1m?'" + refused},
	    {"0123456789012345678901234567890123456789",
	     "vkref: VKREF_STALL='01234567890123456789012345678901...'" + refused},
	};
	vkref_set_fault_handler(record_fault);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		const stall_after limit(c.value);
		testing::internal::CaptureStderr();
		ASSERT_EQ(vkref_start(1), 0);
		EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said);
		EXPECT_EQ(vkref_stop(), 0);
	}
	EXPECT_TRUE(take_reports().empty());
	vkref_set_fault_handler(nullptr);
}

// 0 turns the report off: a sleeper alone, past a stall's usual tenth of
// a second many times over, is woken as ever.
TEST(KernelStallValue, ZeroTurnsTheReportOff)
{
	const stall_after limit("0");
	vkref_set_fault_handler(record_fault);
	ASSERT_EQ(vkref_start(1), 0);
	int chan = 0, rc = -1;
	std::thread sleeper([&] {
		vkref_enter();
		rc = vkref_sleep(&chan, 0);
		vkref_exit();
	});
	ASSERT_TRUE(eventually([] { return stats().sleeping == 1; }));
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	EXPECT_EQ(vkref_wakeup(&chan), 1);
	sleeper.join();
	EXPECT_EQ(rc, 0);
	EXPECT_TRUE(take_reports().empty());
	EXPECT_EQ(vkref_stop(), 0);
	vkref_set_fault_handler(nullptr);
}

// The default handler prints the report as one line, with the seed in
// chaos mode, as for every fault, and aborts.
TEST(KernelStallDeathTest, TheDefaultHandlerPrintsTheReportAndAborts)
{
	const std::string line =
	    "(^|\n)vkref: vkref_sleep: stall: 1 thread\\(s\\) asleep for [0-9.]+ s with "
	    "no deadline, none inside, coming in or stepped out: thread [0-9]+ on "
	    "0x[0-9a-f]+ at [^;\n]+";
	for (const unsigned long long seed : {0ull, 9ull}) {
		SCOPED_TRACE(seed);
		EXPECT_DEATH(
		    {
			    setenv("VKREF_STALL", "0.05", 1);
			    vkref_set_fault_handler(nullptr);
			    vkref_chaos(seed);
			    (void)vkref_start(1);
			    std::thread([] {
				    int chan;
				    vkref_enter();
				    vkref_sleep(&chan, 0);
			    }).join();
		    },
		    line + (seed != 0 ? " \\[chaos seed 9\\]\n" : "\n"));
	}
}

}  // namespace
