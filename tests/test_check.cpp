// SPDX-License-Identifier: BSD-2-Clause
// Checked mode: each report as a row of one table, run against the
// recording fake kernel and against the reference kernel; where each
// report says it was made, and on which thread; and silence for correct
// programs, on many threads.

#include <vesk/veskuser_component.h>
#include <vesk/veskuser_errno.h>
#include <vesk/vkref.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <link.h>
#include <cstdio>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_kernel.h"

#include "call_sites.h"

// Each makes one misuse, in the kernel that site_kernel enters.
SITE void site_schedule_without_cookie();
SITE void site_unschedule_twice();
SITE void site_release_without_lwp();
SITE void site_step_out_and_end();
SITE void site_take_lwp_and_end();
SITE void site_step_out_then_again_and_end();
SITE void site_step_out_again();

namespace {

struct report {
	std::string call, fault;
};
// Guards both vectors below, as handlers run on whichever thread made the misuse or is ending.
std::mutex reports_mutex;
std::vector<report> reports, kernel_faults;

void record_report(const char *call, const char *fault)
{
	const std::lock_guard<std::mutex> g(reports_mutex);
	reports.push_back({call, fault});
	errno = EPIPE;  // a handler may do anything; the checker restores errno
}

// Kept apart from the checker's reports, because many misuses may upset the kernel as well, and a
// row counts the checker's alone.
void record_kernel_fault(const char *entry, const char *fault)
{
	const std::lock_guard<std::mutex> g(reports_mutex);
	kernel_faults.push_back({entry, fault});
}

// Empties the vector as it reads it, so a call with the result dropped serves as a reset.
std::vector<report> take(std::vector<report> &from)
{
	const std::lock_guard<std::mutex> g(reports_mutex);
	return std::exchange(from, {});
}

void *cookie_of(std::intptr_t n) { return reinterpret_cast<void *>(n); }

// --- The kernels ---

struct kernel {
	const char *name;
	struct veskuser_hyperup (*entry_points)();
	void (*enter)(int locks);   // be inside, holding that many locks
	void (*leave)();            // and back out, holding none
	int (*locks_taken)();       // what stepping back in last retook
};

// Takes the last backend_schedule in the log, whichever thread made it, or -1 if there was none
// since the log was cleared.
int fake_last_schedule()
{
	int n = -1;
	for (const fake::call &c : fake::calls())
		if (c.which == fake::slot::backend_schedule)
			n = static_cast<int>(c.arg0);
	return n;
}

// The fake holds no locks: enter sets the count that this thread's next step out will be given,
// and leave has nothing to undo.
const kernel fake_kernel = {
    "fake",
    [] { return fake::table(); },
    [](int locks) { fake::my_script().nlocks = locks; },
    [] {},
    fake_last_schedule,
};

const kernel reference_kernel = {
    "refkernel",
    [] { return *vkref_hyperup(); },
    [](int locks) {
	    vkref_enter();
	    for (int i = 0; i < locks; i++)
		    vkref_lock();
    },
    [] {
	    // Unlocks what is held now and not what enter took, since the two can differ:
	    // step_out_and_back<1, 2> enters with one lock and comes back with two.
	    while (vkref_lock_holds() > 0)
		    vkref_unlock();
	    vkref_exit();
    },
    vkref_lock_holds,
};

// Kernels gone wrong, made from either: wrappers over its entry points.
struct veskuser_hyperup base;
// Never reaches the real kernel, so no lwp is made. Its row expects the kernel's own number, 50,
// in the report.
int refusing_newlwp(pid_t) { return VESK_ENOMEM; }
void clobbering_backend_schedule(int nlocks, void *interlock)
{
	// The real work is done first, through the unwrapped table in base, so errno is the one thing
	// that goes wrong.
	base.hyp_backend_schedule(nlocks, interlock);
	errno = EDOM;
}
void clobbering_schedule()
{
	base.hyp_schedule();
	errno = EDOM;
}
void clobbering_unschedule()
{
	base.hyp_unschedule();
	errno = EDOM;
}
// What a row's call finds in errno, and what those kernels leave there.
constexpr int errno_in = EXDEV, errno_out = EDOM;
std::string errno_changed(const char *entry)
{
	return std::string("the kernel's ") + entry + " changed errno from " +
	       std::to_string(errno_in) + " to " + std::to_string(errno_out) +
	       "; entry points must leave it as they found it";
}

// Runs each test once per kernel. The reference kernel is started for the fake's runs too, so
// vkref_stop and the statistics can be checked the same way in both.
class Checked : public ::testing::TestWithParam<const kernel *> {
protected:
	const kernel &k = *GetParam();

	void SetUp() override
	{
		// Must come before install(), which requires checking to be active once its table is in.
		veskuser_check_enable();
		veskuser_check_set_handler(record_report);
		vkref_set_fault_handler(record_kernel_fault);
		ASSERT_EQ(vkref_start(4), 0);
		// A fatal failure inside install() returns from install() alone; the macro makes SetUp
		// give up as well.
		ASSERT_NO_FATAL_FAILURE(install(nullptr));
	}
	void TearDown() override
	{
		EXPECT_EQ(vkref_stop(), 0);
		// The handlers are put back after the stop, so a report made while stopping is still
		// recorded and not handled by the default.
		veskuser_check_set_handler(nullptr);
		vkref_set_fault_handler(nullptr);
	}

	// The kernel's entry points, twisted by `adjust`, behind the checker.
	void install(void (*adjust)(struct veskuser_hyperup &))
	{
		// base must hold the plain entry points, because the wrappers call through it: were the
		// adjusted table stored here, clobbering_schedule would call itself without end.
		base = k.entry_points();
		struct veskuser_hyperup t = base;
		if (adjust != nullptr)
			adjust(t);
		ASSERT_EQ(veskuser_init(VESKUSER_VERSION, &t), 0);
		ASSERT_EQ(veskuser_check_active(), 1);
		// Whatever the init or an earlier table left behind is dropped, so tests count reports
		// from zero.
		fake::clear();
		take(reports);
		take(kernel_faults);
	}
};

// Steps out holding `held` locks and back in with a cookie of `handed`.
template <int held, int handed> void step_out_and_back(const kernel &k)
{
	k.enter(held);
	(void)veskuser_component_unschedule();
	// The real cookie was dropped and one is made up from `handed`. With <2, 1> the step out
	// returns 2, the cookie says 1, and the kernel must be asked for 1.
	veskuser_component_schedule(cookie_of(handed));
	EXPECT_EQ(k.locks_taken(), handed) << "the call must go on unchanged";
	k.leave();
}

struct misuse {
	const char *name;
	// Null runs the row on the kernel's plain table.
	void (*adjust)(struct veskuser_hyperup &);
	void (*commit)(const kernel &k);
	const char *call;
	// Looked for as a part of the report, whose text goes on with the place and the thread.
	std::string fault;
};

const misuse misuses[] = {
    {"schedule with no cookie", nullptr,
     [](const kernel &k) {
	     // Nothing was entered, but the call still goes through to the kernel and steps in, so
	     // leave() has to follow.
	     veskuser_component_schedule(nullptr);
	     k.leave();
     },
     "veskuser_component_schedule", "no cookie to hand back"},
    {"a cookie handed back twice", nullptr,
     [](const kernel &k) {
	     k.enter(0);
	     void *c = veskuser_component_unschedule();
	     veskuser_component_schedule(c);
	     // The line above used the cookie up, so this counts as having none and gets the same
	     // fault as the row before.
	     veskuser_component_schedule(c);
	     k.leave();
     },
     "veskuser_component_schedule", "no cookie to hand back"},
    {"a cookie from another thread", nullptr,
     [](const kernel &k) {
	     k.enter(0);
	     void *c = veskuser_component_unschedule();
	     std::thread([&] {
		     veskuser_component_schedule(c);
		     k.leave();
	     }).join();
	     // The owner can still hand its cookie back without a report: the other thread's attempt
	     // did not use it up.
	     veskuser_component_schedule(c);
	     k.leave();
     },
     "veskuser_component_schedule", "the cookie came from another thread"},
    {"a cookie with fewer locks than it stepped out with", nullptr,
     step_out_and_back<2, 1>, "veskuser_component_schedule",
     "the cookie carries 1 lock(s), but this thread's "
     "veskuser_component_unschedule returned 2"},
    {"a cookie with more locks than it stepped out with", nullptr,
     step_out_and_back<1, 2>, "veskuser_component_schedule",
     "the cookie carries 2 lock(s), but this thread's "
     "veskuser_component_unschedule returned 1"},
    {"stepping out twice", nullptr,
     [](const kernel &k) {
	     k.enter(1);
	     void *c = veskuser_component_unschedule();
	     (void)veskuser_component_unschedule();
	     // The first cookie is still accepted, so the row ends with the one report that the second
	     // step out made.
	     veskuser_component_schedule(c);
	     k.leave();
     },
     "veskuser_component_unschedule",
     "already stepped out with 1 lock(s) and has not stepped back in"},
    {"a thread that ends holding a cookie", nullptr,
     [](const kernel &k) {
	     // join() waits for the thread's end, and so for the report made there; take() would
	     // otherwise miss it.
	     std::thread([&] {
		     k.enter(3);
		     (void)veskuser_component_unschedule();
	     }).join();
     },
     "veskuser_component_unschedule",
     "the host thread ended without handing its cookie (3 lock(s))"},
    {"release with no lwp taken", nullptr,
     [](const kernel &) { veskuser_component_kthread_release(); },
     "veskuser_component_kthread_release",
     "holds no lwp from veskuser_component_kthread"},
    {"release twice", nullptr,
     [](const kernel &) {
	     // This take and the first release pair up in silence; the second release makes the
	     // report.
	     veskuser_component_kthread();
	     veskuser_component_kthread_release();
	     veskuser_component_kthread_release();
     },
     "veskuser_component_kthread_release",
     "never took one, or already released it"},
    {"a thread that ends with its lwp", nullptr,
     [](const kernel &) {
	     std::thread([] { veskuser_component_kthread(); }).join();
     },
     "veskuser_component_kthread",
     "the host thread ended with 1 lwp(s) from veskuser_component_kthread "
     "that it never released"},
    // On a thread that then ends: a refused lwp is not one it holds.
    {"an lwp the kernel refused",
     [](struct veskuser_hyperup &t) { t.hyp_lwproc_newlwp = refusing_newlwp; },
     [](const kernel &) {
	     std::thread([] { veskuser_component_kthread(); }).join();
     },
     "veskuser_component_kthread",
     "the kernel refused the new lwp: hyp_lwproc_newlwp returned 50"},
    {"errno changed stepping back in",
     [](struct veskuser_hyperup &t) {
	     t.hyp_backend_schedule = clobbering_backend_schedule;
     },
     [](const kernel &k) {
	     k.enter(0);
	     veskuser_component_schedule(veskuser_component_unschedule());
	     k.leave();
     },
     "veskuser_component_schedule", errno_changed("hyp_backend_schedule")},
    {"errno changed entering for an operation",
     [](struct veskuser_hyperup &t) { t.hyp_schedule = clobbering_schedule; },
     [](const kernel &) { (void)veskuser_component_curlwp(); },
     "veskuser_component_curlwp", errno_changed("hyp_schedule")},
    {"errno changed leaving after an operation",
     [](struct veskuser_hyperup &t) { t.hyp_unschedule = clobbering_unschedule; },
     [](const kernel &) { (void)veskuser_component_curlwp(); },
     "veskuser_component_curlwp", errno_changed("hyp_unschedule")},
};

TEST_P(Checked, EachMisuseIsReportedOnceNamingTheCallAndTheFault)
{
	for (const misuse &m : misuses) {
		SCOPED_TRACE(m.name);
		// A fresh table for every row, with the lists emptied, so that one row's twist or reports
		// cannot reach the next.
		ASSERT_NO_FATAL_FAILURE(install(m.adjust));
		// Set last before the misuse, as install() may change errno. EXDEV differs from the EPIPE
		// of the recording handler and the EDOM of the wrappers, so a leak from either shows.
		errno = errno_in;
		m.commit(k);
		// Adjusted rows are left out, because their kernels may spoil errno themselves.
		if (m.adjust == nullptr) {
			EXPECT_EQ(errno, errno_in) << "checking changed errno";
		}
		const auto got = take(reports);
		// Fatal, since got[0] is read next.
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].call, m.call);
		EXPECT_NE(got[0].fault.find(m.fault), std::string::npos)
		    << got[0].fault;
		// Each row leaves the kernel as it found it.
		vkref_stats s{};
		// These are the reference kernel's counts. In the fake's runs nothing enters it, so they
		// are 0 there whatever the row did.
		vkref_get_stats(&s);
		EXPECT_EQ(s.inside, 0);
		EXPECT_EQ(s.lwps_alive, 0);
	}
}

// Correct use, the legal patterns included: thread-context calls while
// stepped out, a switch to another lwp before the release, counts of 0.
TEST_P(Checked, ACorrectProgramOnManyThreadsIsSilent)
{
	// Eight threads on four CPUs, so on the reference kernel they have to wait for one another.
	constexpr int threads = 8, rounds = 300;
	{
		// The inner block ends the pool: each jthread joins there, before the reports are read.
		std::vector<std::jthread> pool;
		for (int t = 0; t < threads; t++)
			pool.emplace_back([&, t] {
				for (int i = 0; i < rounds; i++) {
					// Thread t holds 0, 1 or 2 locks: thread 5, for one, holds 2.
					k.enter(t % 3);
					void *c = veskuser_component_unschedule();
					veskuser_component_kthread();
					struct lwp *a = veskuser_component_curlwp();
					veskuser_component_kthread();
					struct lwp *b = veskuser_component_curlwp();
					// A release lets go the current lwp, and b is current after the second take.
					// Switching to a and then to b gives each one release; without the switches a
					// would be left over.
					veskuser_component_switchlwp(a);
					veskuser_component_kthread_release();
					veskuser_component_switchlwp(b);
					veskuser_component_kthread_release();
					veskuser_component_schedule(c);
					k.leave();
				}
			});
	}
	EXPECT_TRUE(take(reports).empty());
	EXPECT_TRUE(take(kernel_faults).empty());
}

TEST_P(Checked, ATableReplacedUnderAThreadMakesNoFalseReport)
{
	// The two threads take turns by this: 1 once t has stepped out, 2 once the new table is in, so
	// the replacement always falls between t's step out and its end.
	std::atomic<int> step{0};
	std::thread t([&] {
		k.enter(0);
		(void)veskuser_component_unschedule();
		step = 1;
		while (step != 2)
			std::this_thread::yield();
		// Ends holding a cookie from the table it stepped out through.
	});
	while (step != 1)
		std::this_thread::yield();
	ASSERT_NO_FATAL_FAILURE(install(nullptr));
	step = 2;
	t.join();
	// Without the new table this same ending is a fault, as the row for a thread that ends holding
	// a cookie shows.
	EXPECT_TRUE(take(reports).empty());
}

// What a thread had open under the tables re-installs replaced is let
// pass once, and no more: one hand-back, one release, however many
// re-installs the thread saw with a call under each.
TEST_P(Checked, AReinstallExcusesOnlyWhatWasOpenUnderTheOldTable)
{
	for (const int reinstalls : {1, 2}) {
		SCOPED_TRACE(testing::Message() << reinstalls << " re-install(s)");
		k.enter(0);
		void *c = veskuser_component_unschedule();
		veskuser_component_kthread();
		for (int i = 0; i < reinstalls; i++) {
			ASSERT_NO_FATAL_FAILURE(install(nullptr));
			(void)veskuser_component_curlwp();
		}
		// These two close what was opened under the first table; each uses the single pass it is
		// allowed.
		veskuser_component_kthread_release();
		veskuser_component_schedule(c);
		k.leave();
		EXPECT_TRUE(take(reports).empty());

		// The passes are spent, so two hand-backs and one release must now give three reports, in
		// that order.
		for (int i = 0; i < 2; i++) {
			veskuser_component_schedule(nullptr);
			// Each hand-back steps into the kernel although it is reported, so each needs its own
			// way out.
			k.leave();
		}
		veskuser_component_kthread_release();
		const auto got = take(reports);
		ASSERT_EQ(got.size(), 3u);
		EXPECT_EQ(got[0].call, "veskuser_component_schedule");
		EXPECT_EQ(got[1].call, "veskuser_component_schedule");
		EXPECT_EQ(got[2].call, "veskuser_component_kthread_release");
	}
}

// The site functions take no arguments, so the test passes its kernel through here and must set it
// before calling one.
const kernel *site_kernel;

// A report's text is the fault, then " (at SITE, thread TID)": here SITE
// is "function+0xOFF (module+0xADDR)", the site function, the call's
// offset from its start, and the same byte's address in the file; TID is
// the thread that made the misuse.
TEST_P(Checked, EachReportSaysWhereAndOnWhichThread)
{
	struct where {
		const char *site;
		void (*commit)();
		bool on_a_thread_that_ends;
	};
	const where rows[] = {
	    {"site_schedule_without_cookie", site_schedule_without_cookie, false},
	    {"site_unschedule_twice", site_unschedule_twice, false},
	    {"site_release_without_lwp", site_release_without_lwp, false},
	    {"site_step_out_and_end", site_step_out_and_end, true},
	    {"site_take_lwp_and_end", site_take_lwp_and_end, true},
	};
	site_kernel = &k;
	for (const where &w : rows) {
		SCOPED_TRACE(w.site);
		pid_t tid = 0;
		if (w.on_a_thread_that_ends) {
			std::thread([&] {
				tid = gettid();
				w.commit();
			}).join();
		} else {
			tid = gettid();
			w.commit();
		}
		const auto got = take(reports);
		ASSERT_EQ(got.size(), 1u);
		const std::string &fault = got[0].fault;
		const auto at = fault.rfind(" (at ");
		ASSERT_NE(at, std::string::npos) << fault;
		char function[64] = "", module[64] = "";
		unsigned long long off = 0, addr = 0;
		int thread = 0, end = 0;
		ASSERT_EQ(std::sscanf(fault.c_str() + at,
				      " (at %63[A-Za-z_0-9]+0x%llx (%63[^+)]+0x%llx), "
				      "thread %d)%n",
				      function, &off, module, &addr, &thread, &end),
			  5)
		    << fault;
		EXPECT_EQ(at + static_cast<size_t>(end), fault.size()) << fault;
		EXPECT_STREQ(function, w.site);
		EXPECT_STREQ(module, "check_tests");
		EXPECT_EQ(thread, tid);

		Dl_info info;
		void *entry = nullptr;
		ASSERT_NE(dladdr1(reinterpret_cast<void *>(w.commit), &info, &entry,
				  RTLD_DL_SYMENT),
			  0);
		const auto *sym = static_cast<const ElfW(Sym) *>(entry);
		EXPECT_GT(off, 0u) << "not past the site's start";
		EXPECT_LT(off, sym->st_size) << "not in the site";
		unsigned long long start = sym->st_value;
#if defined(__arm__)
		start &= ~1ull;  // Thumb
#endif
		EXPECT_EQ(addr, start + off)
		    << "function+0xOFF and module+0xADDR name different bytes";
	}
}

// A thread that steps out, then again, then ends: the second step out is
// reported where it is made, and the thread's end at the first, whose
// cookie it still owes.
TEST_P(Checked, TheThreadsEndNamesTheStepOutWhoseCookieIsOwed)
{
	site_kernel = &k;
	std::thread(site_step_out_then_again_and_end).join();
	const auto got = take(reports);
	ASSERT_EQ(got.size(), 2u);
	const struct {
		const char *fault, *site;
	} want[] = {
	    {"the thread already stepped out", " (at site_step_out_again+0x"},
	    {"the host thread ended without handing its cookie",
	     " (at site_step_out_then_again_and_end+0x"},
	};
	for (size_t i = 0; i < 2; i++) {
		EXPECT_EQ(got[i].fault.rfind(want[i].fault, 0), 0u) << got[i].fault;
		EXPECT_NE(got[i].fault.find(want[i].site), std::string::npos)
		    << got[i].fault;
	}
	take(kernel_faults);  // the reference kernel's, of the second step out
}

// Gives the runs readable names; GoogleTest would otherwise number them 0 and 1.
std::string kernel_name(const ::testing::TestParamInfo<const kernel *> &p)
{
	return p.param == &fake_kernel ? "FakeKernel" : "ReferenceKernel";
}
INSTANTIATE_TEST_SUITE_P(Kernels, Checked,
			 ::testing::Values(&fake_kernel, &reference_kernel),
			 kernel_name);

TEST(CheckedFake, NegativeCountsAreLegal)
{
	veskuser_check_enable();
	veskuser_check_set_handler(record_report);
	ASSERT_TRUE(fake::install());
	// The count travels inside a pointer and must come back with its sign: -1 handed out has to
	// compare equal to -1 handed back, down to the smallest 32-bit value.
	for (int n : {0, -1, -65536, INT32_MIN}) {
		fake::my_script().nlocks = n;
		veskuser_component_schedule(veskuser_component_unschedule());
	}
	EXPECT_TRUE(take(reports).empty());
	veskuser_check_set_handler(nullptr);
}

// A second handler to tell apart from record_report; its address is what the test uses.
void other_report(const char *, const char *) {}

TEST(CheckedFake, SettingAHandlerReturnsTheOneItReplaces)
{
	// Puts the default in place first, so that the next call returns it, whatever handler was set
	// before.
	veskuser_check_set_handler(nullptr);
	const veskuser_check_handler fallback =
	    veskuser_check_set_handler(record_report);
	ASSERT_NE(fallback, nullptr);
	EXPECT_EQ(veskuser_check_set_handler(other_report), record_report);
	EXPECT_EQ(veskuser_check_set_handler(nullptr), other_report);
	// The null on the line above installed the default, so this call must return the same pointer
	// as `fallback`.
	EXPECT_EQ(veskuser_check_set_handler(nullptr), fallback)
	    << "null must restore the default";
}

TEST(CheckedFake, TheDefaultHandlerPrintsOneLineAndAborts)
{
	veskuser_check_enable();
	veskuser_check_set_handler(nullptr);
	ASSERT_TRUE(fake::install());
	// The statement runs in a child process, so the abort does not end the test program. The
	// pattern skips the place and thread, and lets through one further line if it starts with
	// "qemu: ".
	EXPECT_EXIT(veskuser_component_schedule(nullptr),
		    ::testing::KilledBySignal(SIGABRT),
		    "^veskuser: veskuser_component_schedule: no cookie to "
		    "hand back[^\n]*\n(qemu: [^\n]*\n)?$");
}

}  // namespace

// The misuse has to be made in this body and not in a helper, since the test compares the reported
// function with this one's name and extent. The same holds for the other sites.
SITE void site_schedule_without_cookie()
{
	veskuser_component_schedule(nullptr);
	KEEP_FRAME();
	site_kernel->leave();
}

SITE void site_unschedule_twice()
{
	site_kernel->enter(0);
	void *c = veskuser_component_unschedule();
	(void)veskuser_component_unschedule();
	KEEP_FRAME();
	// Hands the first cookie back so that the thread is inside again and can leave properly.
	veskuser_component_schedule(c);
	site_kernel->leave();
}

SITE void site_release_without_lwp()
{
	veskuser_component_kthread_release();
	KEEP_FRAME();
}

// These two are run on a thread that then ends: the report is made at its
// end and names the call that was left open.
SITE void site_step_out_and_end()
{
	// No leave() matches this: the step out has already let the kernel go, and stepping back in
	// would close the very call the report must name.
	site_kernel->enter(0);
	(void)veskuser_component_unschedule();
	KEEP_FRAME();
}

SITE void site_take_lwp_and_end()
{
	veskuser_component_kthread();
	KEEP_FRAME();
}

SITE void site_step_out_again()
{
	(void)veskuser_component_unschedule();
	KEEP_FRAME();
}

SITE void site_step_out_then_again_and_end()
{
	site_kernel->enter(0);
	(void)veskuser_component_unschedule();
	site_step_out_again();
	KEEP_FRAME();
}
