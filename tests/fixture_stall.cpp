// SPDX-License-Identifier: BSD-2-Clause
// The README's fixture, given a test whose threads deadlock, each asleep
// until the other wakes it: the kernel reports the stall after
// VKREF_STALL seconds, the sleeps return EDEADLK, the test fails with the
// report in its message, and the next test still runs.
#include <vesk/vkref.h>

#include <cerrno>
#include <thread>

#include "component_fixture.h"

namespace {

class Deadlock : public ComponentTest {};

TEST_F(Deadlock, EachWaitsForTheOther)
{
	int ready[2] = {0, 0};  // under the big lock
	auto wait_then_wake = [&](int me) {
		vkref_enter();
		vkref_lock();
		while (!ready[me])
			if (vkref_sleep(&ready[me], 0) == EDEADLK)
				break;
		ready[1 - me] = 1;
		vkref_wakeup(&ready[1 - me]);
		vkref_unlock();
		vkref_exit();
	};
	std::thread a(wait_then_wake, 0), b(wait_then_wake, 1);
	a.join();
	b.join();
}

TEST_F(Deadlock, RunsAfterIt)
{
	vkref_enter();
	vkref_exit();
}

}  // namespace
