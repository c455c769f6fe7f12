// SPDX-License-Identifier: BSD-2-Clause
// Tests of the blockread component, run against the reference kernel.
#include <vesk/veskuser_errno.h>
#include <vesk/vkref.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "blockread.h"
#include "component_fixture.h"

namespace {

class BlockRead : public ComponentTest {
protected:
	int fd = -1;

	void SetUp() override
	{
		ComponentTest::SetUp();
		char path[] = "/tmp/blockread-XXXXXX";
		fd = mkstemp(path);
		ASSERT_GE(fd, 0);
		unlink(path);
		ASSERT_EQ(write(fd, "hello, kernel", 13), 13);
	}
	void TearDown() override
	{
		close(fd);
		ComponentTest::TearDown();
	}
};

TEST_F(BlockRead, ReadsOutsideTheKernelAndComesBackWithItsLock)
{
	vkref_enter();  // as the kernel code that calls it would be
	vkref_lock();
	char buf[32];
	size_t done = 0;
	EXPECT_EQ(blockread(fd, buf, sizeof buf, 0, &done), 0);
	EXPECT_EQ(std::string(buf, done), "hello, kernel");
	EXPECT_EQ(vkref_lock_holds(), 1);  // the lock is held again
	vkref_unlock();
	vkref_exit();
}

TEST_F(BlockRead, ReturnsTheKernelsErrorNumber)
{
	vkref_enter();
	char buf[4];
	size_t done = 1;
	EXPECT_EQ(blockread(-1, buf, sizeof buf, 0, &done), VESK_EBADF);
	EXPECT_EQ(done, 0u);
	vkref_exit();
}

TEST_F(BlockRead, CalledFromOutsideTheKernelIsReported)
{
	char buf[4];
	size_t done;
	blockread(fd, buf, sizeof buf, 0, &done);  // seeded misuse
	vkref_exit();  // stepping back in took the thread inside
	const std::vector<std::string> got = take_kernel_reports();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].rfind("vkref: hyp_backend_unschedule", 0), 0u) << got[0];
	EXPECT_NE(got[0].find(": called outside the kernel's scheduling "
			      "context"), std::string::npos) << got[0];
}

}  // namespace
