// SPDX-License-Identifier: BSD-2-Clause
// A guard's cookie belongs to one scope: copying the guard must not build.
// GUARD names the guard, vesk::unscheduled unless given.
#include <vesk/veskuser_component.hpp>

#ifndef GUARD
#define GUARD vesk::unscheduled
#endif

void copies()
{
	GUARD out;
#ifdef VESKUSER_MISTAKE
	GUARD twice = out;
	(void)twice;
#endif
}
