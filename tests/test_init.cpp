// SPDX-License-Identifier: BSD-2-Clause
// veskuser_init: what it accepts, what it refuses, and that a refusal
// leaves the installed table exactly as it was.  Which slots must be
// filled comes from the library's own slot list.

#include <vesk/veskuser_component.h>

#include <cerrno>
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "fake_kernel.h"
#include "veskuser_int.h"

namespace {

using hyperup = struct veskuser_hyperup;

// Which table do the hand-off calls go through now?
int installed_variant()
{
	// Clearing first means that exactly one entry proves the call reached a fake table; otherwise
	// the answer is -1. Callers lose whatever was logged before.
	fake::clear();
	veskuser_component_schedule(nullptr);
	const auto log = fake::calls();
	return log.size() == 1 ? log[0].table : -1;
}

// One row per library slot. The clear function nulls that slot in a given table, so tests can loop
// over slots without naming members.
struct slot_row {
	const char *name;
	bool called;
	void (*clear)(hyperup &);
};
// The slot name serves both as the string and as the member to null. The lambda captures nothing,
// so it converts to the plain function pointer in slot_row.
#define VESKUSER_ROW(slot, since, called) \
	{#slot, (called) != 0, [](hyperup &t) { t.slot = nullptr; }},
const slot_row slots[] = {VESKUSER_SLOTS(VESKUSER_ROW)};
#undef VESKUSER_ROW

TEST(Init, TheLibraryCallsTheEightSlotsOfTheComponentInterface)
{
	// Joining the names into one string checks the set and the order together, and a mismatch
	// prints the whole list.
	std::string called;
	for (const slot_row &s : slots)
		if (s.called)
			called += std::string(called.empty() ? "" : " ") + s.name;
	EXPECT_EQ(called, "hyp_schedule hyp_unschedule hyp_backend_unschedule "
			  "hyp_backend_schedule hyp_lwproc_switch "
			  "hyp_lwproc_release hyp_lwproc_newlwp "
			  "hyp_lwproc_curlwp");
}

TEST(Init, AcceptsAFullTableAndOneWithOnlyTheCalledSlots)
{
	hyperup t = fake::table(1);
	EXPECT_EQ(veskuser_init(VESKUSER_VERSION, &t), 0);
	EXPECT_EQ(installed_variant(), 1);

	// Variant 0 follows an installed variant 1, so the final check can tell this sparse table from
	// the full one before it.
	t = fake::table(0);
	for (const slot_row &s : slots)
		if (!s.called)
			s.clear(t);
	for (auto &p : t.hyp__extra)
		p = nullptr;
	EXPECT_EQ(veskuser_init(VESKUSER_VERSION, &t), 0);
	EXPECT_EQ(installed_variant(), 0);
}

TEST(Init, AcceptsEveryVersionUpToItsOwn)
{
	for (int version = 1; version <= VESKUSER_VERSION; version++) {
		SCOPED_TRACE(version);
		// The variant follows the version's parity, so neighbouring versions install different
		// tables and an accepted call that installed nothing would show.
		const hyperup t = fake::table(version % 2);
		EXPECT_EQ(veskuser_init(version, &t), 0);
		EXPECT_EQ(installed_variant(), version % 2);
	}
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
	// Variant 0 is in place while the refused tables derive from variant 1, so a hand-off call
	// answered by 1 means a refused table got in.
	ASSERT_TRUE(fake::install(0));
	const hyperup good = fake::table(1);

	EXPECT_EQ(veskuser_init(VESKUSER_VERSION, nullptr), EFAULT);
	EXPECT_EQ(installed_variant(), 0);

	// The table itself is complete, so only the version can cause the refusal: zero, negative, one
	// too high, and both int extremes.
	for (int version : {0, -1, INT_MIN, VESKUSER_VERSION + 1, INT_MAX}) {
		SCOPED_TRACE(version);
		EXPECT_EQ(veskuser_init(version, &good), ENOTSUP);
		EXPECT_EQ(installed_variant(), 0);
	}

	for (const slot_row &s : slots) {
		if (!s.called)
			continue;
		SCOPED_TRACE(s.name);
		// A fresh copy for each row leaves exactly one required slot null, so one missing slot
		// must be enough for EINVAL.
		hyperup t = good;
		s.clear(t);
		EXPECT_EQ(veskuser_init(VESKUSER_VERSION, &t), EINVAL);
		EXPECT_EQ(installed_variant(), 0);
	}
}

}  // namespace
