// SPDX-License-Identifier: BSD-2-Clause
// veskuser_component.hpp - scope guards for C++ component code.
//
// Header-only, C++17, nothing beyond <vesk/veskuser_component.h>; works
// with -fno-exceptions.  A guard makes the C call that ends its stretch on
// every way out of its scope, and cannot be copied or moved: the cookie or
// the lwp belongs to this thread and this scope.
//
//   void component_read(...)            // runs inside the kernel
//   {
//       vesk::unscheduled out;          // steps out, keeps the cookie
//       n = pread(fd, buf, len, off);   // host work
//       if (n < 0) err = vesk::errtrans(errno);
//   }                                   // steps back in, same locks
//
// Under Clang, -Wthread-safety checks the guards at compile time (and
// -Werror=thread-safety makes its findings errors): code that must run
// inside the kernel says VESK_REQUIRES_KERNEL, and calling it while a
// vesk::unscheduled is alive, stepping out twice, stepping out where the
// kernel is not held, or taking an lwp from inside, is reported.
#ifndef VESK_VESKUSER_COMPONENT_HPP
#define VESK_VESKUSER_COMPONENT_HPP

#include <vesk/veskuser_component.h>

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability)
#define VESK_TSA_(x) __attribute__((x))
#endif
#endif
#ifndef VESK_TSA_
#define VESK_TSA_(x)
#endif

// For code of one's own: it runs only inside the kernel's scheduling
// context, or only outside it.
#define VESK_REQUIRES_KERNEL VESK_TSA_(requires_capability(::vesk::kernel))
#define VESK_EXCLUDES_KERNEL VESK_TSA_(locks_excluded(::vesk::kernel))

namespace vesk {

// The calling thread's hold on the kernel's scheduling context, as the
// thread-safety analysis sees it.  Never used at run time.
struct VESK_TSA_(capability("kernel scheduling context")) kernel_context {};
inline kernel_context kernel;

// Steps the calling thread out of the kernel for the guard's lifetime,
// carrying its kernel locks in the cookie.  Make it inside the kernel.
class VESK_TSA_(scoped_lockable) unscheduled {
public:
	unscheduled() VESK_TSA_(release_capability(kernel))
	    : cookie_(veskuser_component_unschedule())
	{
	}
	~unscheduled() VESK_TSA_(acquire_capability(kernel))
	{
		veskuser_component_schedule(cookie_);
	}
	unscheduled(const unscheduled &) = delete;
	unscheduled &operator=(const unscheduled &) = delete;
	unscheduled(unscheduled &&) = delete;
	unscheduled &operator=(unscheduled &&) = delete;

private:
	void *cookie_;
};

// Gives the calling host thread a kernel thread context (lwp) of its own
// for the guard's lifetime.  Make it outside the kernel.
class kthread_context {
public:
	kthread_context() VESK_EXCLUDES_KERNEL { veskuser_component_kthread(); }
	~kthread_context() VESK_EXCLUDES_KERNEL
	{
		veskuser_component_kthread_release();
	}
	kthread_context(const kthread_context &) = delete;
	kthread_context &operator=(const kthread_context &) = delete;
	kthread_context(kthread_context &&) = delete;
	kthread_context &operator=(kthread_context &&) = delete;
};

// Like the C calls, these two are made from outside the kernel.
inline struct lwp *curlwp() noexcept VESK_EXCLUDES_KERNEL
{
	return veskuser_component_curlwp();
}
inline void switchlwp(struct lwp *l) noexcept VESK_EXCLUDES_KERNEL
{
	veskuser_component_switchlwp(l);
}
inline int errtrans(int hosterr) noexcept
{
	return veskuser_component_errtrans(hosterr);
}

}  // namespace vesk

#endif  // VESK_VESKUSER_COMPONENT_HPP
