// SPDX-License-Identifier: BSD-2-Clause
// A component call before any kernel installed its table stops with a
// message naming the call, and a refused veskuser_init changes nothing.
// Nothing in this program installs a table.

#include <vesk/veskuser_component.h>
#include <vesk/veskuser_errno.h>

#include <cerrno>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

namespace {

const struct {
	const char *call;
	void (*make)();
} calls[] = {
    {"veskuser_component_unschedule", [] { (void)veskuser_component_unschedule(); }},
    {"veskuser_component_schedule", [] { veskuser_component_schedule(nullptr); }},
    {"veskuser_component_kthread", [] { veskuser_component_kthread(); }},
    {"veskuser_component_curlwp", [] { (void)veskuser_component_curlwp(); }},
    {"veskuser_component_switchlwp", [] { veskuser_component_switchlwp(nullptr); }},
    {"veskuser_component_kthread_release",
     [] { veskuser_component_kthread_release(); }},
};

// One line, then abort() as veskuser.h promises; under an emulator, the
// emulator's own word on the abort may follow it.
std::string message_for(const char *call)
{
	return std::string("^veskuser: ") + call +
	       " called before veskuser_init\\(\\)\n(qemu: [^\n]*\n)?$";
}
#define EXPECT_STOPS(entry)                                                  \
	EXPECT_EXIT(entry.make(), ::testing::KilledBySignal(SIGABRT),        \
		    message_for(entry.call))

TEST(BeforeInit, EachCallStopsNamingItself)
{
	for (const auto &c : calls) {
		SCOPED_TRACE(c.call);
		EXPECT_STOPS(c);
	}
}

TEST(BeforeInit, ARefusedInitLeavesTheStopsInPlace)
{
	struct veskuser_hyperup empty = {};
	EXPECT_EQ(veskuser_init(VESKUSER_VERSION, &empty), EINVAL);
	EXPECT_EQ(veskuser_init(VESKUSER_VERSION + 1, &empty), ENOTSUP);
	EXPECT_EQ(veskuser_init(VESKUSER_VERSION, nullptr), EFAULT);
	for (const auto &c : calls) {
		SCOPED_TRACE(c.call);
		EXPECT_STOPS(c);
	}
}

TEST(BeforeInit, TranslationNeedsNoKernel)
{
	EXPECT_EQ(veskuser_component_errtrans(ENOENT), VESK_ENOENT);
}

}  // namespace
