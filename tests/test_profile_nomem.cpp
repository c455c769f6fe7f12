// SPDX-License-Identifier: BSD-2-Clause
// Profile mode when a thread's record cannot be had: that thread goes
// unprofiled, the others do not, and the report says how much was lost.
// The program's calloc fails on request, on the asking thread only.

#include <vesk/veskuser_component.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fake_kernel.h"

extern "C" void *__libc_calloc(size_t n, size_t size);

namespace {
thread_local bool refuse;
}

extern "C" void *calloc(size_t n, size_t size)
{
	if (refuse) {
		errno = ENOMEM;
		return nullptr;
	}
	return __libc_calloc(n, size);
}

namespace {

TEST(ProfileWithoutMemory, AThreadWithNoRecordIsLeftOutAndTheLossReported)
{
	ASSERT_EQ(veskuser_profile_enable(), 0);
	ASSERT_TRUE(fake::install());
	std::thread([] {
		refuse = true;
		errno = EXDEV;
		for (int i = 0; i < 5; i++)
			veskuser_component_schedule(veskuser_component_unschedule());
		veskuser_component_kthread();
		veskuser_component_kthread_release();
		EXPECT_EQ(errno, EXDEV);
		refuse = false;  // too late: the thread stays unprofiled
		veskuser_component_schedule(veskuser_component_unschedule());
	}).join();
	for (int i = 0; i < 3; i++)
		veskuser_component_schedule(veskuser_component_unschedule());

	FILE *f = std::tmpfile();
	ASSERT_NE(f, nullptr);
	ASSERT_EQ(veskuser_profile_report(fileno(f)), 0);
	std::rewind(f);
	std::string text(1 << 16, '\0');
	text.resize(std::fread(text.data(), 1, text.size(), f));
	std::fclose(f);
	EXPECT_NE(text.find("\ntotal: 3 stretches"), std::string::npos) << text;
	EXPECT_NE(text.find("\nlost: 8 call(s), on 1 thread(s) left unprofiled"),
		  std::string::npos) << text;
}

}  // namespace
