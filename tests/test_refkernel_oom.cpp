// SPDX-License-Identifier: BSD-2-Clause
// The reference kernel with the host's memory used up: nothing aborts; an
// lwp that cannot be made is hyp_lwproc_newlwp's error.  Each case runs in
// a child process whose address space is capped and then filled.

#include <vesk/veskuser_component.h>
#include <vesk/veskuser_errno.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <vesk/vkref.h>

namespace {

// Through these, the compiler can neither drop nor fold the allocations.
void *(*volatile allocate)(std::size_t) = std::malloc;
void *volatile kept_memory;

// Takes every byte malloc will still give, down to the smallest block.
void use_up_memory()
{
	struct rlimit cap = {64u << 20, 64u << 20};
	struct rlimit now;
	if (getrlimit(RLIMIT_AS, &now) == 0 && now.rlim_cur < cap.rlim_cur)
		cap = now;
	if (setrlimit(RLIMIT_AS, &cap) != 0)
		std::_Exit(90);
	// A chain through the blocks themselves.
	for (std::size_t size = 1u << 20; size >= sizeof(void *); size /= 2)
		while (void *p = allocate(size)) {
			*static_cast<void **>(p) = kept_memory;
			kept_memory = p;
		}
	if (allocate(sizeof(void *)) != nullptr)
		std::_Exit(91);
}

void checks_without_memory()
{
	vkref_set_fault_handler([](const char *, const char *) { std::_Exit(92); });
	if (vkref_start(2) != 0)
		std::_Exit(93);
	// A thread made while there was memory enters for the first time
	// after it has run out.
	std::atomic<int> go{0}, result{-1};
	std::thread late([&] {
		while (go == 0)
			std::this_thread::yield();
		veskuser_component_kthread();  // refused, unreported
		result = veskuser_component_curlwp() == nullptr ? 0 : 1;
		vkref_enter();
		vkref_lock();
		vkref_unlock();
		vkref_exit();
	});
	use_up_memory();
	vkref_enter();
	const int rc = vkref_hyperup()->hyp_lwproc_newlwp(0);
	vkref_exit();
	go = 1;
	late.join();
	if (rc != VESK_ENOMEM)
		std::_Exit(94);
	if (result != 0)
		std::_Exit(95);
	std::_Exit(vkref_stop() == 0 ? 0 : 96);
}

TEST(KernelOutOfMemory, NothingAbortsAndNoLwpIsAnError)
{
	EXPECT_EXIT(checks_without_memory(), testing::ExitedWithCode(0), "");
}

}  // namespace
