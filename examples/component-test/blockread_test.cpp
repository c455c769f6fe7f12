// Tests of the blockread component, run against the reference kernel.
#include <vesk/veskuser_errno.h>
#include <vesk/vkref.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "blockread.h"

namespace {

// The kernel's misuse reports, kept for the tests to look at.
std::vector<std::string> faults;
void keep_fault(const char *entry, const char *fault)
{
	faults.push_back(std::string(entry) + ": " + fault);
}

class BlockRead : public ::testing::Test {
protected:
	int fd = -1;

	void SetUp() override
	{
		vkref_set_fault_handler(keep_fault);
		ASSERT_EQ(vkref_start(2), 0);
		faults.clear();
		char path[] = "/tmp/blockread-XXXXXX";
		fd = mkstemp(path);
		ASSERT_GE(fd, 0);
		unlink(path);
		ASSERT_EQ(write(fd, "hello, kernel", 13), 13);
	}
	void TearDown() override
	{
		close(fd);
		EXPECT_EQ(vkref_stop(), 0);
		vkref_set_fault_handler(nullptr);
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
	EXPECT_TRUE(faults.empty());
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
	ASSERT_EQ(faults.size(), 1u);
	EXPECT_EQ(faults[0], "hyp_backend_unschedule: called outside the "
			     "kernel's scheduling context");
	vkref_exit();  // stepping back in took the thread inside
}

}  // namespace
