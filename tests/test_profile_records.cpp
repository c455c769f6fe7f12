// SPDX-License-Identifier: BSD-2-Clause
// Profile mode's records, read and written directly by a program that
// links the archive: a site's figures set to known values and read back
// through the report, a report that meets a site mid-update, and records
// handed from thread to thread.

#include <vesk/veskuser_component.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_kernel.h"
#include "profile_report_text.h"
#include "veskuser_profile.h"

namespace vp = veskuser_profile;

namespace {

// The figures of the first row of the stretch table: count, total, p50,
// p99, max, lks (the site before them is one cell or two).
std::vector<std::string> first_stretch_row(const std::string &text)
{
	const auto at = text.find("\nout of the kernel:");
	std::vector<std::string> cells;
	if (at == std::string::npos)
		return cells;
	std::istringstream in(text.substr(at + 1));
	std::string line;
	for (int i = 0; i < 3; i++)
		std::getline(in, line);
	std::istringstream row(line);
	for (std::string c; row >> c;)
		cells.push_back(c);
	if (cells.size() < 6)
		return {};
	cells.erase(cells.begin(), cells.end() - 6);
	return cells;
}

size_t records_now()
{
	size_t n = 0;
	for (const vp::record *r = vp::peek(vp::records); r != nullptr; r = r->next)
		n++;
	return n;
}

// The calling thread's one site, as a stretch: its own record, made by a
// first call, as the only one the report sees.
vp::site &my_only_site()
{
	EXPECT_EQ(veskuser_profile_enable(), 0);
	EXPECT_TRUE(fake::install());
	veskuser_component_schedule(veskuser_component_unschedule());
	EXPECT_EQ(records_now(), 1u);
	vp::record *r = vp::records;
	EXPECT_EQ(r->nsites, 1u);
	return r->sites[0];
}

// As the owner would: the figures of stretches that took `ns` each.
void set_stretches(vp::site &s, std::initializer_list<std::uint64_t> ns)
{
	for (int w = 0; w < 2; w++) {
		s.total[w].set(0);
		s.max[w].set(0);
		for (vp::wide &b : s.hist[w])
			b.set(0);
	}
	for (const std::uint64_t t : ns) {
		s.total[0].set(s.total[0].own() + t);
		s.max[0].set(std::max(s.max[0].own(), t));
		vp::wide &b = s.hist[0][vp::bucket_of(t)];
		b.set(b.own() + 1);
	}
}

TEST(ProfileRecords, PercentilesAreTheTopOfTheRangeWhereTheirShareIsReached)
{
	constexpr std::uint64_t ms20 = 20000000;
	const struct {
		std::initializer_list<std::uint64_t> ns;
		const char *p50, *p99;
	} cases[] = {
	    {{0, ms20, ms20}, "20.0ms", "20.0ms"},  // the rank rounds up
	    {{0, 0, ms20}, "0ns", "20.0ms"},
	    {{1000}, "1.00\xc2\xb5s", "1.00\xc2\xb5s"},  // capped by the max
	    {{600, 700, 5000, 5000}, "1.02\xc2\xb5s", "5.00\xc2\xb5s"},
	};
	vp::site &s = my_only_site();
	for (const auto &c : cases) {
		set_stretches(s, c.ns);
		const std::string text = report_now();
		SCOPED_TRACE(text);
		const auto row = first_stretch_row(text);
		ASSERT_EQ(row.size(), 6u);
		EXPECT_EQ(row[0], std::to_string(c.ns.size()));
		EXPECT_EQ(row[2], c.p50);
		EXPECT_EQ(row[3], c.p99);
	}
}

// The owner is held between the two halves of an update; the report must
// not take what it sees then, and finishes the update on its next try.
TEST(ProfileRecords, AReportTakesNoCopyMidUpdate)
{
	static vp::site *held = nullptr;
	static int retries = 0;
	held = &my_only_site();
	set_stretches(*held, {1000});
	vp::put(held->seq, held->seq + 1);  // begun: the count goes first
	held->hist[0][vp::bucket_of(1000)].set(2);
	vp::copy_retried = [](const vp::site &s) {
		if (&s == held && retries++ == 0) {
			held->total[0].set(2000);
			vp::put(held->seq, held->seq + 1);
		}
	};
	const std::string text = report_now();
	vp::copy_retried = nullptr;
	SCOPED_TRACE(text);
	EXPECT_GE(retries, 1);
	const auto row = first_stretch_row(text);
	ASSERT_EQ(row.size(), 6u);
	EXPECT_EQ(row[0], "2");
	EXPECT_EQ(row[1], "2.00\xc2\xb5s") << "a copy taken mid-update";
}

// Threads that come and go one after another share one record between them.
TEST(ProfileRecords, AnEndedThreadHandsItsRecordOn)
{
	ASSERT_EQ(veskuser_profile_enable(), 0);
	ASSERT_TRUE(fake::install());
	const size_t before = records_now();
	for (int t = 0; t < 20; t++)
		std::thread([] {
			veskuser_component_schedule(veskuser_component_unschedule());
		}).join();
	EXPECT_EQ(records_now(), before + 1);
}

}  // namespace
