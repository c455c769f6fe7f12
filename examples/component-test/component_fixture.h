/* SPDX-License-Identifier: BSD-2-Clause */
// component_fixture.h - a GoogleTest fixture for components, run against
// the reference kernel.  Both layers' reports are kept, the kernel's (what
// reached it) and checked mode's (what the component did with its cookies
// and lwps, under VESKUSER_CHECK=1), from any thread: a misuse fails its
// test, and the binary goes on to the next one, with the kernel stopped.
#ifndef COMPONENT_FIXTURE_H
#define COMPONENT_FIXTURE_H

#include <vesk/veskuser.h>
#include <vesk/veskuser_component.h>
#include <vesk/vkref.h>

#include <cerrno>
#include <cstring>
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
		const int error = vkref_start(2);
		ASSERT_EQ(error, 0) << "vkref_start(2): " << error_name(error);
		take(kernel_);
		take(checked_);
	}
	void TearDown() override
	{
		// A refused stop has said why, in a report; what the test left
		// on its own thread is then let go, so that the next test finds
		// the kernel stopped.
		int error = vkref_stop();
		if (error == EBUSY && let_go_of_what_the_test_left())
			error = vkref_stop();
		EXPECT_EQ(error, 0) << "vkref_stop(): " << error_name(error);
		std::string left;
		for (const std::string &r : take_kernel_reports())
			left += "\n  " + r;
		for (const std::string &r : take_checked_reports())
			left += "\n  " + r;
		EXPECT_TRUE(left.empty()) << "reports the test did not take:" << left;
	}

	// An error number as a failure shows it: "EBUSY (Device or resource busy)".
	static std::string error_name(int error)
	{
		std::string name = std::to_string(error);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 32)
		if (const char *n = strerrorname_np(error))
			name = n;
#endif
		return name + " (" + std::strerror(error) + ")";
	}

private:
	// The calling thread leaves the kernel if it is inside; it releases
	// its lwp if it has one and nobody else is in the kernel's way.  True
	// if it let anything go.
	static bool let_go_of_what_the_test_left()
	{
		bool any = false;
		if (vkref_inside()) {
			while (vkref_lock_holds() > 0)
				vkref_unlock();
			vkref_exit();
			any = true;
		}
		vkref_stats s{};
		vkref_get_stats(&s);
		if (s.lwps_alive > 0 && s.inside == 0 && s.waiting == 0 &&
		    s.sleeping == 0 && veskuser_component_curlwp() != nullptr) {
			veskuser_component_kthread_release();
			any = true;
		}
		return any;
	}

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
