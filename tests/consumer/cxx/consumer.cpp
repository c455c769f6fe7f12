// SPDX-License-Identifier: BSD-2-Clause
// A C++ component built against the installed library with find_package,
// using the scope guards as well as the C calls.
#include <vesk/veskuser_component.hpp>

#include "../mini_kernel.h"

int main()
{
	int failed = consumer_check("find_package consumer");
	mk_inside = 1;
	mk_locks = 2;
	{
		vesk::unscheduled out;
		failed += mk_inside != 0 || mk_locks != 0;
	}
	failed += mk_inside != 1 || mk_locks != 2;
	return failed != 0;
}
