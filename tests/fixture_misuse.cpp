// SPDX-License-Identifier: BSD-2-Clause
// The README's fixture, given a test that misuses the calls: under
// VESKUSER_CHECK=1 that test fails with both layers' reports, the next one
// still runs, and the binary exits 1 with GoogleTest's summary.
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

TEST_F(Misuse, RunsAfterIt)
{
	vkref_enter();
	veskuser_component_schedule(veskuser_component_unschedule());
	vkref_exit();
}

}  // namespace
