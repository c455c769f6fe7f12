/* SPDX-License-Identifier: BSD-2-Clause */
// component_fixture.h - a GoogleTest fixture for components, run against
// the reference kernel.  Both layers' reports are kept, the kernel's (what
// reached it) and checked mode's (what the component did with its cookies
// and lwps, under VESKUSER_CHECK=1), from any thread: a misuse fails its
// test, and the binary goes on to the next one.
#ifndef COMPONENT_FIXTURE_H
#define COMPONENT_FIXTURE_H

#include <vesk/veskuser.h>
#include <vesk/vkref.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

class ComponentTest : public ::testing::Test {
public:
	// What each handler got since the test began; a test that seeds a
	// misuse looks at its reports, then takes them.
	static std::vector<std::string> take_kernel_reports() { return take(kernel_); }
	static std::vector<std::string> take_checked_reports() { return take(checked_); }

protected:
	void SetUp() override
	{
		vkref_set_fault_handler(keep_kernel_report);
		veskuser_check_set_handler(keep_checked_report);
		ASSERT_EQ(vkref_start(2), 0);
		take(kernel_);
		take(checked_);
	}
	void TearDown() override
	{
		EXPECT_EQ(vkref_stop(), 0);
		std::string left;
		for (const std::string &r : take_kernel_reports())
			left += "\n  " + r;
		for (const std::string &r : take_checked_reports())
			left += "\n  " + r;
		EXPECT_TRUE(left.empty()) << "reports the test did not take:" << left;
	}

private:
	// Built before main, so that a report made at exit finds them whole.
	inline static std::mutex lock_;
	inline static std::vector<std::string> kernel_, checked_;

	static std::vector<std::string> take(std::vector<std::string> &from)
	{
		const std::lock_guard<std::mutex> g(lock_);
		return std::exchange(from, {});
	}
	static void keep(std::vector<std::string> &into, std::string report)
	{
		const std::lock_guard<std::mutex> g(lock_);
		into.push_back(std::move(report));
	}
	static void keep_kernel_report(const char *entry, const char *fault)
	{
		const char *call = vkref_fault_call();  // as the default names it
		keep(kernel_, std::string("vkref: ") + entry +
				  (call ? std::string(" (") + call + ")" : "") +
				  ": " + fault);
	}
	static void keep_checked_report(const char *call, const char *fault)
	{
		keep(checked_, std::string("veskuser: ") + call + ": " + fault);
	}
};

#endif
