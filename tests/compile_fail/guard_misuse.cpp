// SPDX-License-Identifier: BSD-2-Clause
// Under -Wthread-safety, code that needs the kernel cannot run while the
// thread is stepped out, and a thread cannot step out twice.
#include <vesk/veskuser_component.hpp>

void locked_work() VESK_REQUIRES_KERNEL;

void serve() VESK_REQUIRES_KERNEL
{
	locked_work();
	{
		vesk::unscheduled out;
		vesk::kthread_context lwp;  // fine: taken while stepped out
#ifdef VESKUSER_MISTAKE
		locked_work();  // needs the kernel, which is let go
#endif
	}
	locked_work();
}
