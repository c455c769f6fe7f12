// veskuser_init: what it accepts, what it refuses, and that a refusal
// leaves the installed table exactly as it was.

#include <vesk/veskuser_component.h>

#include <cerrno>
#include <climits>

#include <gtest/gtest.h>

#include "fake_kernel.h"

namespace {

using hyperup = struct veskuser_hyperup;

// Which table do the hand-off calls go through now?
int installed_variant()
{
	fake::clear();
	veskuser_component_schedule(nullptr);
	const auto log = fake::calls();
	return log.size() == 1 ? log[0].table : -1;
}

TEST(Init, AcceptsAFullTableAndOneWithOnlyTheCalledSlots)
{
	hyperup t = fake::table(1);
	EXPECT_EQ(veskuser_init(VESKUSER_VERSION, &t), 0);
	EXPECT_EQ(installed_variant(), 1);

	t = fake::table(0);
	t.hyp_lwproc_rfork = nullptr;
	t.hyp_syscall = nullptr;
	t.hyp_lwpexit = nullptr;
	t.hyp_execnotify = nullptr;
	t.hyp_getpid = nullptr;
	for (auto &p : t.hyp__extra)
		p = nullptr;
	EXPECT_EQ(veskuser_init(VESKUSER_VERSION, &t), 0);
	EXPECT_EQ(installed_variant(), 0);
}

TEST(Init, TheCallerMayReuseItsTableAfterwards)
{
	hyperup t = fake::table(1);
	ASSERT_EQ(veskuser_init(VESKUSER_VERSION, &t), 0);
	t = fake::table(0);  // the library keeps its own copy
	EXPECT_EQ(installed_variant(), 1);
}

TEST(Init, RefusesABadTableAndKeepsTheInstalledOne)
{
	fake::install(0);
	const hyperup good = fake::table(1);

	EXPECT_EQ(veskuser_init(VESKUSER_VERSION, nullptr), EFAULT);
	EXPECT_EQ(installed_variant(), 0);

	for (int version : {0, VESKUSER_VERSION + 1, -1, INT_MIN, INT_MAX}) {
		SCOPED_TRACE(version);
		EXPECT_EQ(veskuser_init(version, &good), ENOTSUP);
		EXPECT_EQ(installed_variant(), 0);
	}

	const struct {
		const char *name;
		void (*clear)(hyperup &);
	} required[] = {
	    {"hyp_schedule", [](hyperup &t) { t.hyp_schedule = nullptr; }},
	    {"hyp_unschedule", [](hyperup &t) { t.hyp_unschedule = nullptr; }},
	    {"hyp_backend_unschedule",
	     [](hyperup &t) { t.hyp_backend_unschedule = nullptr; }},
	    {"hyp_backend_schedule",
	     [](hyperup &t) { t.hyp_backend_schedule = nullptr; }},
	    {"hyp_lwproc_switch",
	     [](hyperup &t) { t.hyp_lwproc_switch = nullptr; }},
	    {"hyp_lwproc_release",
	     [](hyperup &t) { t.hyp_lwproc_release = nullptr; }},
	    {"hyp_lwproc_newlwp",
	     [](hyperup &t) { t.hyp_lwproc_newlwp = nullptr; }},
	    {"hyp_lwproc_curlwp",
	     [](hyperup &t) { t.hyp_lwproc_curlwp = nullptr; }},
	};
	for (const auto &r : required) {
		SCOPED_TRACE(r.name);
		hyperup t = good;
		r.clear(t);
		EXPECT_EQ(veskuser_init(VESKUSER_VERSION, &t), EINVAL);
		EXPECT_EQ(installed_variant(), 0);
	}
}

}  // namespace
