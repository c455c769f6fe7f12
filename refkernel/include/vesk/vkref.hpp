// SPDX-License-Identifier: BSD-2-Clause
// vkref.hpp - the reference kernel's way in for kernel-side code, as a
// scope, for C++17 tests and kernel-side code.  Header-only.
//
// A vkref::kernel_scope enters the kernel (vkref_enter) when it is made
// and leaves it (vkref_exit) when it goes, on every way out of its scope.
// Under Clang's -Wthread-safety it holds vesk::kernel for its lifetime, so
// that a VESK_REQUIRES_KERNEL function called inside one compiles clean,
// and called outside one is reported:
//
//   void serve() VESK_REQUIRES_KERNEL;
//   void test()
//   {
//       vkref::kernel_scope in;
//       serve();                 // fine
//   }
#ifndef VESK_VKREF_HPP
#define VESK_VKREF_HPP

#include <vesk/veskuser_component.hpp>
#include <vesk/vkref.h>

namespace vkref {

// Inside the kernel for the scope's lifetime.  Make it outside the kernel;
// the entry is the calling thread's and this scope's alone.  One made
// where the kernel refuses the entry (already inside, or not running) is
// reported once, by vkref_enter, and leaves nothing when it goes: a
// nested scope leaves the thread inside its outer one.
class VESK_TSA_(scoped_lockable) kernel_scope {
public:
	kernel_scope() VESK_TSA_(acquire_capability(::vesk::kernel))
	    : entered_(vkref_inside() == 0)
	{
		vkref_enter();
		entered_ = entered_ && vkref_inside() != 0;
	}
	~kernel_scope() VESK_TSA_(release_capability())
	{
		if (entered_)
			vkref_exit();
	}
	kernel_scope(const kernel_scope &) = delete;
	kernel_scope &operator=(const kernel_scope &) = delete;
	kernel_scope(kernel_scope &&) = delete;
	kernel_scope &operator=(kernel_scope &&) = delete;

private:
	bool entered_;  // this scope's constructor took the thread inside
};

}  // namespace vkref

#endif  // VESK_VKREF_HPP
