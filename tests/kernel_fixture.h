/* SPDX-License-Identifier: BSD-2-Clause */
// The reference kernel under test: its fault reports kept for the tests
// to look at, its statistics, a bounded wait, and a fixture that starts
// and stops it.
#ifndef VESKUSER_TESTS_KERNEL_FIXTURE_H
#define VESKUSER_TESTS_KERNEL_FIXTURE_H

#include <vesk/vkref.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

struct report {
	std::string entry, fault;
};

inline std::mutex reports_mutex;
inline std::vector<report> reports;

// Records, and sets errno as a careless handler might: the kernel must
// still leave the caller's errno as it found it.
inline void record_fault(const char *entry, const char *fault)
{
	const std::lock_guard<std::mutex> g(reports_mutex);
	reports.push_back({entry, fault});
	errno = EDOM;
}

inline std::vector<report> take_reports()
{
	const std::lock_guard<std::mutex> g(reports_mutex);
	return std::exchange(reports, {});
}

inline vkref_stats stats()
{
	vkref_stats s{};
	vkref_get_stats(&s);
	return s;
}

// Waits until `done` says so, for a long while at most (so that a test
// fails rather than hangs): false if it never did.
template <typename F>
bool eventually(F done)
{
	const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	for (; !done(); std::this_thread::sleep_for(std::chrono::milliseconds(1)))
		if (std::chrono::steady_clock::now() > give_up)
			return false;
	return true;
}

// Waits outside the kernel until `done` says so, however long that takes.
template <typename F>
void wait_until(F done)
{
	while (!done())
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

template <int Cpus>
class KernelWith : public ::testing::Test {
protected:
	static constexpr int cpus = Cpus;

	void SetUp() override
	{
		vkref_set_fault_handler(record_fault);
		ASSERT_EQ(vkref_start(cpus), 0);
		take_reports();
	}
	void TearDown() override
	{
		EXPECT_EQ(vkref_stop(), 0);
		vkref_set_fault_handler(nullptr);
	}
};

#endif  // VESKUSER_TESTS_KERNEL_FIXTURE_H
