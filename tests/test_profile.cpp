// SPDX-License-Identifier: BSD-2-Clause
// Profile mode, read back through its report: exact counts by site, the
// right function for each site, log2 buckets that bracket what the test
// timed itself, threads that ended, thread-context calls and their lwps,
// checked mode on top, and the report's shape and errors.  Its own
// program: profile mode, once on, stays on.

#include <vesk/veskuser_component.h>
#include <vesk/veskuser_errno.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "fake_kernel.h"
#include "profile_report_text.h"

// The call sites' names are short enough for the report's site column in
// every build.
#include "call_sites.h"

// Twenty-five more sites, one stretch each.
#define MANY(X) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) \
	X(12) X(13) X(14) X(15) X(16) X(17) X(18) X(19) X(20) X(21) X(22) \
	X(23) X(24) X(25)
// And eight more, past the 32 sites a thread's record keeps.
#define MORE(X) X(26) X(27) X(28) X(29) X(30) X(31) X(32) X(33)

namespace {

std::int64_t clock_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// What the test saw of one stretch: the time between the two calls
// (inner), and from before the first to after the second (outer).  The
// profile's own figure lies between them.
struct spans {
	std::vector<std::int64_t> inner, outer;
	void add(std::int64_t t0, std::int64_t a, std::int64_t b, std::int64_t t1)
	{
		inner.push_back(b - a);
		outer.push_back(t1 - t0);
	}
};

}  // namespace

SITE void site_long(spans &s);
SITE void site_short(spans &s);
SITE int at_depth(int depth, spans &s);
SITE void ctx_take();
SITE void ctx_elsewhere();
SITE struct lwp *ctx_read();
SITE void ctx_switch(struct lwp *l);
SITE void ctx_release();
SITE void stretch_at_a_site_whose_name_is_far_too_long_for_its_column_0123456789();
#define DECLARE_SITE(k) SITE void many_site_##k();
MANY(DECLARE_SITE)
MORE(DECLARE_SITE)
#undef DECLARE_SITE

SITE void site_long(spans &s)
{
	const std::int64_t t0 = clock_ns();
	void *cookie = veskuser_component_unschedule();
	const std::int64_t a = clock_ns();
	std::this_thread::sleep_for(std::chrono::microseconds(1200));
	const std::int64_t b = clock_ns();
	veskuser_component_schedule(cookie);
	s.add(t0, a, b, clock_ns());
}

SITE void site_short(spans &s)
{
	const std::int64_t t0 = clock_ns();
	void *cookie = veskuser_component_unschedule();
	const std::int64_t a = clock_ns();
	const std::int64_t b = clock_ns();
	veskuser_component_schedule(cookie);
	s.add(t0, a, b, clock_ns());
}

// site_short, from `depth` frames further down the stack.
SITE int at_depth(int depth, spans &s)
{
	if (depth == 0) {
		site_short(s);
		return 0;
	}
	const int below = at_depth(depth - 1, s);
	KEEP_FRAME();
	return below + 1;
}

SITE void ctx_take() { veskuser_component_kthread(); KEEP_FRAME(); }
SITE void ctx_elsewhere() { veskuser_component_kthread(); KEEP_FRAME(); }
SITE struct lwp *ctx_read()
{
	struct lwp *l = veskuser_component_curlwp();
	KEEP_FRAME();
	return l;
}
SITE void ctx_switch(struct lwp *l) { veskuser_component_switchlwp(l); KEEP_FRAME(); }
SITE void ctx_release() { veskuser_component_kthread_release(); KEEP_FRAME(); }

SITE void stretch_at_a_site_whose_name_is_far_too_long_for_its_column_0123456789()
{
	void *cookie = veskuser_component_unschedule();
	std::this_thread::sleep_for(std::chrono::microseconds(500));
	veskuser_component_schedule(cookie);
}

#define DEFINE_SITE(k)                                                   \
	SITE void many_site_##k()                                        \
	{                                                                \
		veskuser_component_schedule(veskuser_component_unschedule()); \
	}
MANY(DEFINE_SITE)
MORE(DEFINE_SITE)
#undef DEFINE_SITE

namespace {

// --- Reading the report ---

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string l; std::getline(in, l);)
		lines.push_back(l);
	return lines;
}

// A table's rows, split at blanks, from the line after its title and
// column heads to the blank line that ends it.  A site too wide for its
// column has a line of its own, and its row goes on on the next,
// indented.
using row = std::vector<std::string>;
std::vector<row> table(const std::string &text, const std::string &title)
{
	std::vector<row> rows;
	const auto lines = lines_of(text);
	size_t i = 0;
	while (i < lines.size() && lines[i].rfind(title, 0) != 0)
		i++;
	for (i += 2; i < lines.size() && !lines[i].empty(); i++) {
		std::istringstream in(lines[i]);
		if (lines[i][0] != ' ' || rows.empty())
			rows.emplace_back();
		for (std::string cell; in >> cell;)
			rows.back().push_back(cell);
	}
	return rows;
}

// The row whose site is in `function`; an empty row when there is none.
row site_row(const std::vector<row> &rows, const std::string &function)
{
	for (const row &r : rows)
		if (!r.empty() && r[0].rfind(function + "+0x", 0) == 0)
			return r;
	return {};
}

// A row's cell, or "(none)" past its end, for rows that may be missing.
std::string at(const row &r, size_t i) { return i < r.size() ? r[i] : "(none)"; }

double ns_of(const std::string &cell)
{
	size_t used = 0;
	const double v = std::stod(cell, &used);
	const std::string unit = cell.substr(used);
	if (unit == "ns")
		return v;
	if (unit == "\xc2\xb5s" || unit == "us")
		return v * 1e3;
	if (unit == "ms")
		return v * 1e6;
	EXPECT_EQ(unit, "s") << cell;
	return v * 1e9;
}

// The report prints three figures: equal within that.
bool close_to(double shown, double ns)
{
	return shown >= ns * 0.994 - 0.5 && shown <= ns * 1.006 + 0.5;
}

int bucket_of(std::int64_t ns) { return ns <= 0 ? 0 : 64 - __builtin_clzll(static_cast<unsigned long long>(ns)); }
double top_of(int bucket) { return bucket == 0 ? 0 : static_cast<double>((std::uint64_t{1} << bucket) - 1); }

std::int64_t median(std::vector<std::int64_t> v)
{
	std::sort(v.begin(), v.end());
	return v[(v.size() + 1) / 2 - 1];
}

// The row's max lies between the longest inner and outer spans, and its
// p50 is the top of a bucket that the median can be in (or the max, when
// that is less).
void expect_bracketed(const row &r, const spans &s, size_t p50_at, size_t max_at)
{
	ASSERT_GT(r.size(), max_at);
	const double max = ns_of(r[max_at]), p50 = ns_of(r[p50_at]);
	const auto longest_in = *std::max_element(s.inner.begin(), s.inner.end());
	const auto longest_out = *std::max_element(s.outer.begin(), s.outer.end());
	EXPECT_GE(max, 0.994 * static_cast<double>(longest_in)) << r[0];
	EXPECT_LE(max, 1.006 * static_cast<double>(longest_out) + 0.5) << r[0];
	bool found = false;
	for (int b = bucket_of(median(s.inner)); b <= bucket_of(median(s.outer)); b++)
		found = found || close_to(p50, std::min(top_of(b), max));
	EXPECT_TRUE(found) << r[0] << ": p50 " << r[p50_at] << " is not the top "
			   << "of a bucket between the medians "
			   << median(s.inner) << " and " << median(s.outer) << " ns";
}

std::mutex spans_mutex;

// The records last as long as the process and the tests count exactly, so
// each test that reads them needs a process of its own, as CTest gives it.
bool records_are_fresh()
{
	static bool taken = false;
	return !std::exchange(taken, true);
}
#define NEEDS_FRESH_RECORDS()                                                  \
	do {                                                                   \
		if (!records_are_fresh())                                      \
			GTEST_SKIP() << "the profile's records were used by an " \
					"earlier test in this process; run one " \
					"test a process (ctest does)";         \
	} while (0)

class Profile : public ::testing::Test {
protected:
	void SetUp() override
	{
		NEEDS_FRESH_RECORDS();
		// µs and … in the report, whatever the locale the test runs in.
		setenv("LC_ALL", "C.UTF-8", 1);
		ASSERT_EQ(veskuser_profile_enable(), 0);
		ASSERT_TRUE(fake::install());
		ASSERT_EQ(veskuser_profile_active(), 1);
	}
};

// Columns of the stretch table: site, (object), count, total, p50, p99,
// max, lks; of the back-in table the same without lks.
constexpr size_t count_at = 2, total_at = 3, p50_at = 4, max_at = 6, lks_at = 7;

TEST_F(Profile, AKnownWorkloadOnThreadsThatEndedIsCountedBySiteAndBucket)
{
	constexpr int threads = 3, longs = 6, shorts = 200;
	spans long_spans, short_spans;
	{
		std::vector<std::jthread> pool;
		for (int t = 0; t < threads; t++)
			pool.emplace_back([&, t] {
				fake::my_script().nlocks = t + 1;
				spans l, s;
				for (int i = 0; i < longs; i++)
					site_long(l);
				for (int i = 0; i < shorts; i++)
					site_short(s);
				const std::lock_guard<std::mutex> g(spans_mutex);
				long_spans.inner.insert(long_spans.inner.end(), l.inner.begin(), l.inner.end());
				long_spans.outer.insert(long_spans.outer.end(), l.outer.begin(), l.outer.end());
				short_spans.inner.insert(short_spans.inner.end(), s.inner.begin(), s.inner.end());
				short_spans.outer.insert(short_spans.outer.end(), s.outer.begin(), s.outer.end());
			});
	}  // every worker has ended
	const std::string text = report_now();
	SCOPED_TRACE(text);

	const auto out = table(text, "out of the kernel:");
	ASSERT_EQ(out.size(), 2u);
	const row l = site_row(out, "site_long");
	const row s = site_row(out, "site_short");
	ASSERT_EQ(l.size(), 8u);
	ASSERT_EQ(s.size(), 8u);
	EXPECT_EQ(l[count_at], std::to_string(threads * longs));
	EXPECT_EQ(s[count_at], std::to_string(threads * shorts));
	EXPECT_EQ(l[lks_at], std::to_string(threads));
	EXPECT_GE(ns_of(out[0][total_at]), ns_of(out[1][total_at]))
	    << "sorted by total time outside";
	expect_bracketed(l, long_spans, p50_at, max_at);
	expect_bracketed(s, short_spans, p50_at, max_at);
	EXPECT_GE(ns_of(l[total_at]), 0.99 * threads * longs * 1.2e6);

	const auto back_in = table(text, "getting back in");
	ASSERT_EQ(back_in.size(), 2u);
	EXPECT_EQ(at(site_row(back_in, "site_long"), count_at),
		  std::to_string(threads * longs));
	EXPECT_NE(text.find("\ntotal: " + std::to_string(threads * (longs + shorts)) +
			    " stretches"), std::string::npos);
	EXPECT_EQ(text.find("thread-context calls"), std::string::npos);
	EXPECT_EQ(text.find("lost:"), std::string::npos);
}

TEST_F(Profile, ThreadContextCallsAndLwpsAreCountedAtTheSiteThatTookThem)
{
	struct lwp *const lwps[] = {reinterpret_cast<struct lwp *>(0x1000),
				    reinterpret_cast<struct lwp *>(0x2000),
				    reinterpret_cast<struct lwp *>(0x3000)};
	for (struct lwp *l : lwps) {  // three taken here, each read back
		ctx_take();
		fake::my_script().curlwp = l;
		EXPECT_EQ(ctx_read(), l);
	}
	ctx_switch(lwps[0]);
	ctx_release();
	ctx_switch(lwps[2]);
	ctx_release();  // one of the three still held
	std::thread([] {
		ctx_elsewhere();
		ctx_release();  // the current one, never read back
		fake::my_script().newlwp_result = VESK_ENOMEM;
		ctx_elsewhere();  // refused: nothing to hold
	}).join();

	const std::string text = report_now();
	SCOPED_TRACE(text);
	// site, (object), call, count, total, p50, max
	const auto calls = table(text, "thread-context calls:");
	ASSERT_EQ(calls.size(), 5u);
	const struct {
		const char *function, *call, *count;
	} want[] = {{"ctx_take", "kthread", "3"},
		    {"ctx_read", "curlwp", "3"},
		    {"ctx_switch", "switchlwp", "2"},
		    {"ctx_release", "release", "3"},
		    {"ctx_elsewhere", "kthread", "2"}};
	for (const auto &w : want) {
		const row r = site_row(calls, w.function);
		ASSERT_EQ(r.size(), 7u) << w.function;
		EXPECT_EQ(r[2], w.call) << w.function;
		EXPECT_EQ(r[3], w.count) << w.function;
	}
	// site, (object), created, released, held
	const auto lwp_rows = table(text, "lwps:");
	ASSERT_EQ(lwp_rows.size(), 3u);  // and the sum of all sites
	for (const auto &[function, figures] :
	     {std::pair<const char *, row>{"ctx_take", {"3", "2", "1"}},
	      {"ctx_elsewhere", {"1", "1", "0"}}}) {
		const row r = site_row(lwp_rows, function);
		ASSERT_EQ(r.size(), 5u) << function;
		EXPECT_EQ(row(r.begin() + 2, r.end()), figures) << function;
	}
	const auto all = text.find("\nall sites ");
	ASSERT_NE(all, std::string::npos);
	std::istringstream sums(text.substr(all + 10, text.find('\n', all + 1) - all - 10));
	int made = -1, freed = -1, held = -1;
	sums >> made >> freed >> held;
	EXPECT_EQ(made, 4);
	EXPECT_EQ(freed, 3);
	EXPECT_EQ(held, 1);
	EXPECT_NE(text.find("; 13 calls, "), std::string::npos);
}

// The report reads records while their threads write them: every copy is
// consistent (tsan checks the reading), and the end result exact.
TEST_F(Profile, AReportDuringTheRunSeesConsistentRecords)
{
	constexpr int threads = 4, rounds = 20000;
	std::atomic<int> running{threads};
	std::vector<std::jthread> pool;
	for (int t = 0; t < threads; t++)
		pool.emplace_back([&] {
			for (int i = 0; i < rounds; i++)
				many_site_1();
			running--;
		});
	long last = -1;
	while (running > 0) {
		const auto rows = table(report_now(), "out of the kernel:");
		if (rows.empty())
			continue;
		ASSERT_EQ(rows.size(), 1u);
		const long count = std::stol(rows[0][count_at]);
		EXPECT_GE(count, last) << "counts only grow";
		last = count;
	}
	pool.clear();
	fake::clear();
	const auto rows = table(report_now(), "out of the kernel:");
	ASSERT_EQ(rows.size(), 1u);
	EXPECT_EQ(rows[0][count_at], std::to_string(threads * rounds));
}

// The site is found wherever on the stack the call is made, once the
// library has learnt where its frames leave the site's return address.
TEST_F(Profile, ASiteIsFoundFromAnyDepthOfTheStack)
{
	spans s;
	for (int i = 0; i < 300; i++) {
		at_depth(i % 23, s);
		many_site_2();
	}
	const std::string text = report_now();
	SCOPED_TRACE(text);
	const auto rows = table(text, "out of the kernel:");
	EXPECT_EQ(rows.size(), 2u);
	EXPECT_EQ(at(site_row(rows, "site_short"), count_at), "300");
	EXPECT_EQ(at(site_row(rows, "many_site_2"), count_at), "300");
}

// Many short-lived threads, one after another: their records are reused
// and nothing they did is lost.
TEST_F(Profile, ThreadsThatComeAndGoAreAllIncluded)
{
	constexpr int threads = 50;
	for (int t = 0; t < threads; t++)
		std::thread([] {
			for (int i = 0; i < 3; i++)
				many_site_3();
			ctx_take();
			ctx_release();
		}).join();
	const std::string text = report_now();
	SCOPED_TRACE(text);
	EXPECT_EQ(at(site_row(table(text, "out of the kernel:"), "many_site_3"), count_at),
		  std::to_string(3 * threads));
	const row taken = site_row(table(text, "lwps:"), "ctx_take");
	ASSERT_EQ(taken.size(), 5u);
	EXPECT_EQ(row(taken.begin() + 2, taken.end()),
		  (row{std::to_string(threads), std::to_string(threads), "0"}));
	EXPECT_NE(text.rfind("veskuser profile: on, ", 0), std::string::npos);
}

TEST_F(Profile, TheReportFitsEightyColumnsWithTheTopTwentySites)
{
#define CALL_SITE(k)                  \
	for (int i = 0; i < (k); i++) \
		many_site_##k();
	MANY(CALL_SITE)
#undef CALL_SITE
	for (int i = 0; i < 2; i++)  // the longest, so among the top twenty
		stretch_at_a_site_whose_name_is_far_too_long_for_its_column_0123456789();
	const std::string text = report_now();
	SCOPED_TRACE(text);
	for (const std::string &l : lines_of(text)) {
		size_t columns = 0;
		for (unsigned char c : l)
			columns += (c & 0xc0) != 0x80;
		EXPECT_LE(columns, 80u) << l;
	}
	EXPECT_NE(text.find("out of the kernel: 20 of 26 site(s)"), std::string::npos);
	const auto rows = table(text, "out of the kernel:");
	ASSERT_EQ(rows.size(), 20u);
	for (size_t i = 1; i < rows.size(); i++)
		EXPECT_GE(ns_of(rows[i - 1][total_at]), ns_of(rows[i][total_at]));
	const auto shortened = std::find_if(rows.begin(), rows.end(), [](const row &r) {
		return r[0].rfind("stretch_at_a", 0) == 0 &&
		       r[0].find("\xe2\x80\xa6+0x") != std::string::npos &&
		       r[1].rfind("(profile_tests+0x", 0) == 0;
	});
	EXPECT_NE(shortened, rows.end())
	    << "a long name is shortened, keeping its start, its offset and "
	       "the file address";
	EXPECT_NE(text.find("\ntotal: 327 stretches"), std::string::npos);

	// In a locale that is not UTF-8, the same report in ASCII alone.
	for (const char *locale : {"C", "POSIX", "en_US.ISO-8859-1"}) {
		SCOPED_TRACE(locale);
		setenv("LC_ALL", locale, 1);
		const std::string ascii = report_now();
		EXPECT_EQ(std::count_if(ascii.begin(), ascii.end(),
					[](unsigned char c) { return c >= 0x80; }),
			  0);
		EXPECT_NE(ascii.find("; times in ns, us, ms or s"), std::string::npos);
		const auto ascii_rows = table(ascii, "out of the kernel:");
		EXPECT_TRUE(std::any_of(ascii_rows.begin(), ascii_rows.end(), [](const row &r) {
			return r[0].rfind("stretch_at_a", 0) == 0 &&
			       r[0].find("...+0x") != std::string::npos;
		}));
		// The same records: the same figures, in us for µs.
		ASSERT_EQ(ascii_rows.size(), rows.size());
		for (size_t i = 0; i < rows.size(); i++) {
			row want(rows[i].begin() + count_at, rows[i].end());
			for (std::string &cell : want)
				if (cell.size() > 3 && cell.ends_with("\xc2\xb5s"))
					cell.replace(cell.size() - 3, 2, "u");
			EXPECT_EQ(row(ascii_rows[i].begin() + count_at, ascii_rows[i].end()),
				  want);
		}
		for (const std::string &l : lines_of(ascii))
			EXPECT_LE(l.size(), 80u) << l;
	}
	setenv("LC_ALL", "C.UTF-8", 1);
}

// One thread at 33 sites: the record keeps 32, and the call at the last
// is counted as lost.
TEST_F(Profile, CallsPastTheSitesARecordKeepsAreCountedAsLost)
{
#define CALL_ONCE(k) many_site_##k();
	MANY(CALL_ONCE)
	MORE(CALL_ONCE)
#undef CALL_ONCE
	const std::string text = report_now();
	SCOPED_TRACE(text);
	EXPECT_NE(text.find("out of the kernel: 20 of 32 site(s)"), std::string::npos);
	EXPECT_NE(text.find("\ntotal: 32 stretches"), std::string::npos);
	EXPECT_NE(text.find("\nlost: 1 call(s), on 0 thread(s) left unprofiled"),
		  std::string::npos);
}

// A thread that ends holding every lwp its record follows hands the record
// on: the next owner follows its own lwps, and their releases count.
TEST_F(Profile, ANewOwnerFollowsOnlyItsOwnLwps)
{
	std::thread([] {
		for (int i = 0; i < 8; i++)
			ctx_take();  // never released
	}).join();
	std::thread([] {
		ctx_elsewhere();
		ctx_release();
	}).join();
	const std::string text = report_now();
	SCOPED_TRACE(text);
	const row r = site_row(table(text, "lwps:"), "ctx_elsewhere");
	ASSERT_EQ(r.size(), 5u);
	EXPECT_EQ(row(r.begin() + 2, r.end()), (row{"1", "1", "0"}));
}

// Both modes on: the checker stands in front, still reports what is
// wrong, finds no profiling entry point changing errno, and the profile
// still names the component's sites through the checking frames.
std::vector<std::string> check_reports;
void keep_check_report(const char *call, const char *fault)
{
	check_reports.push_back(std::string(call) + ": " + fault);
}

TEST(ProfileAndChecked, BothReport)
{
	NEEDS_FRESH_RECORDS();
	veskuser_check_enable();
	veskuser_check_set_handler(keep_check_report);
	ASSERT_EQ(veskuser_profile_enable(), 0);
	ASSERT_TRUE(fake::install());
	ASSERT_EQ(veskuser_check_active(), 1);
	ASSERT_EQ(veskuser_profile_active(), 1);

	spans s;
	errno = EXDEV;
	for (int i = 0; i < 10; i++)
		site_short(s);
	ctx_take();
	ctx_release();
	EXPECT_EQ(errno, EXDEV);
	veskuser_component_schedule(nullptr);  // no cookie to hand back
	ASSERT_EQ(check_reports.size(), 1u);
	EXPECT_NE(check_reports[0].find("veskuser_component_schedule: no cookie"),
		  std::string::npos);

	const std::string text = report_now();
	SCOPED_TRACE(text);
	EXPECT_EQ(at(site_row(table(text, "out of the kernel:"), "site_short"), count_at), "10");
	EXPECT_EQ(at(site_row(table(text, "thread-context calls:"), "ctx_release"), 3), "1");
	// The footer says how to read a site.
	EXPECT_NE(text.find("\nsites: function+0xOFF (MODULE+0xADDR), or MODULE+0xADDR "
			    "without a symbol;\n       `addr2line -f -e MODULE 0xADDR`"),
		  std::string::npos);
	veskuser_check_set_handler(nullptr);
}

// Bad descriptors: the host's error, nothing written elsewhere, no signal.
TEST(ProfileReport, ABadDescriptorGivesTheHostError)
{
	int closed_pipe[2];
	ASSERT_EQ(pipe(closed_pipe), 0);
	close(closed_pipe[0]);
	const int read_only = open("/dev/null", O_RDONLY);
	int gone = dup(read_only);
	close(gone);
	const struct {
		const char *what;
		int fd, error;
	} cases[] = {{"negative", -1, EBADF},
		     {"closed", gone, EBADF},
		     {"read-only", read_only, EBADF},
		     {"a pipe nobody reads", closed_pipe[1], EPIPE}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		errno = EXDEV;
		EXPECT_EQ(veskuser_profile_report(c.fd), c.error);
		EXPECT_EQ(errno, EXDEV);
	}
	sigset_t pending;
	sigpending(&pending);
	EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
	close(closed_pipe[1]);
	close(read_only);
}

}  // namespace
