// SPDX-License-Identifier: BSD-2-Clause
// The C++ scope guards make exactly the C calls, in order, on every way out
// of their scope.

#include <vesk/veskuser_component.hpp>
#include <vesk/veskuser_errno.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "fake_kernel.h"

namespace {

using fake::slot;

// Each test runs a guard or forwarder against the fake kernel, which logs the calls made to it,
// and then compares that log with the expected sequence. This helper reduces the log to the order
// of the slots, and tests that care about arguments read the entries themselves. The log must be
// cleared just before the code under test, or earlier calls would be counted.
std::vector<slot> slots_called()
{
	std::vector<slot> v;
	for (const fake::call &c : fake::calls())
		v.push_back(c.which);
	return v;
}

class Guards : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(fake::install());
		// Drops values scripted by an earlier test, such as its nlocks or curlwp.
		fake::my_script() = {};
	}
};

int step_out_and_return(bool early)
{
	vesk::unscheduled out;
	if (early)
		return 1;
	return 2;
}

void step_out_and_throw()
{
	vesk::unscheduled out;
	throw std::runtime_error("host call failed");
}

void take_lwp_and_throw()
{
	vesk::kthread_context lwp;
	throw std::runtime_error("worker failed");
}

TEST_F(Guards, UnscheduledStepsBackInWithItsCookieOnEveryWayOut)
{
	const std::vector<slot> hand_off = {slot::backend_unschedule,
					    slot::backend_schedule};
	const struct {
		const char *how;
		void (*run)();
	} ways[] = {
	    {"end of scope", [] { vesk::unscheduled out; }},
	    {"early return", [] { EXPECT_EQ(step_out_and_return(true), 1); }},
	    {"late return", [] { EXPECT_EQ(step_out_and_return(false), 2); }},
	    {"exception",
	     [] { EXPECT_THROW(step_out_and_throw(), std::runtime_error); }},
	};
	for (const auto &w : ways) {
		SCOPED_TRACE(w.how);
		fake::clear();
		// An unusual count, so that finding it in the schedule call shows it was carried over from
		// the script.
		fake::my_script().nlocks = -7;
		w.run();
		EXPECT_EQ(slots_called(), hand_off);
		const auto log = fake::calls();
		// ASSERT, because log[1] is read next.
		ASSERT_EQ(log.size(), 2u);
		EXPECT_EQ(log[1].arg0, -7) << "the cookie's count goes back in";
	}
}

TEST_F(Guards, KthreadContextReleasesItsLwpOnEveryWayOut)
{
	// The first three calls come from the constructor and the last three from the destructor.
	const std::vector<slot> bracket = {
	    slot::schedule, slot::lwproc_newlwp,  slot::unschedule,
	    slot::schedule, slot::lwproc_release, slot::unschedule};
	fake::clear();
	{
		// The inner block ends the guard before the log is read.
		vesk::kthread_context lwp;
	}
	EXPECT_EQ(slots_called(), bracket);
	fake::clear();
	EXPECT_THROW(take_lwp_and_throw(), std::runtime_error);
	EXPECT_EQ(slots_called(), bracket);
}

TEST_F(Guards, TheForwardersMakeTheirCCall)
{
	struct lwp *const l = reinterpret_cast<struct lwp *>(0x4000);
	fake::my_script().curlwp = l;
	fake::clear();
	EXPECT_EQ(vesk::curlwp(), l);
	vesk::switchlwp(l);
	EXPECT_EQ(vesk::errtrans(ENOENT), VESK_ENOENT);
	const auto log = fake::calls();
	// The calls of interest sit at 1 and 4, the middle of each group of three.
	ASSERT_EQ(log.size(), 6u);
	EXPECT_EQ(log[1].which, slot::lwproc_curlwp);
	EXPECT_EQ(log[4].which, slot::lwproc_switch);
	EXPECT_EQ(log[4].arg1, l);
}

}  // namespace
