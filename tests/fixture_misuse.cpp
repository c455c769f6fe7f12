// SPDX-License-Identifier: BSD-2-Clause
// The README's fixture, given tests that misuse the calls: under
// VESKUSER_CHECK=1 a double schedule fails with both layers' reports, an
// lwp never released and a thread left inside with the kernel's (the
// first says where the lwp was taken); the next one still runs and
// passes, and the binary exits 1 with GoogleTest's summary.
#include <vesk/veskuser_component.h>

#include "component_fixture.h"

namespace {

class Misuse : public ComponentTest {};

TEST_F(Misuse, SchedulesTwice)
{
	vkref_enter();
	void *cookie = veskuser_component_unschedule();
	veskuser_component_schedule(cookie);
	veskuser_component_schedule(cookie);
	vkref_exit();
}

TEST_F(Misuse, LeavesItsLwp)
{
	veskuser_component_kthread();  // never released
	EXPECT_NE(veskuser_component_curlwp(), nullptr);
}

TEST_F(Misuse, StaysInside)
{
	vkref_enter();  // never left
	vkref_lock();
}

TEST_F(Misuse, RunsAfterIt)
{
	vkref_enter();
	veskuser_component_schedule(veskuser_component_unschedule());
	vkref_exit();
}

}  // namespace
