// SPDX-License-Identifier: BSD-2-Clause
// A moved-from guard would end its stretch a second time: moving a guard,
// by construction or by assignment, must not build.  GUARD names the guard,
// and MOVE_ASSIGN picks assignment.
#include <utility>

#include <vesk/veskuser_component.hpp>

void moves()
{
	GUARD first;
#ifdef VESKUSER_MISTAKE
#ifdef MOVE_ASSIGN
	GUARD second;
	second = std::move(first);
#else
	GUARD second = std::move(first);
#endif
	(void)second;
#endif
	(void)first;
}
