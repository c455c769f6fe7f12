// SPDX-License-Identifier: BSD-2-Clause
// Under -Wthread-safety, code that needs the kernel compiles inside a
// vkref::kernel_scope, and not outside one, nor once the scope is gone.
#include <vesk/vkref.hpp>

void kernel_work() VESK_REQUIRES_KERNEL;

void test_body()
{
	{
		vkref::kernel_scope in;
		kernel_work();
	}
#ifdef VESKUSER_MISTAKE
	kernel_work();  // the scope is gone
#endif
}
