// SPDX-License-Identifier: BSD-2-Clause
// The guards in code built without exceptions, as many components are.
#include <vesk/veskuser_component.hpp>

int veskuser_guards_probe(int hosterr);
int veskuser_guards_probe(int hosterr)
{
	vesk::unscheduled out;
	return vesk::errtrans(hosterr);
}
