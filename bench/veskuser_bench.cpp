// SPDX-License-Identifier: BSD-2-Clause
// What each component call costs over calling the kernel's entry points
// directly.  The component path goes through libveskuser.so, PLT included,
// as a separately built component's calls do; the direct path calls the
// same no-op entry points through a table pointer.  Correct sequences of
// calls are also measured plain, checked and profiled; as either mode
// stays on once asked for, the profiled ones run in a child process.
//
//   veskuser-bench [benchmark options]   timings, ratios and scaling
//   veskuser-bench --count N             run each path N times, for
//                                        instruction counting (callgrind)

#include <vesk/veskuser_component.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "noop_kernel.h"

// The library's own translation, linked from the static archive: the
// entry point that veskuser_component_errtrans stands in front of.
extern "C" int veskuser__errtrans(int hosterr);

namespace {

void *cookie = reinterpret_cast<void *>(std::intptr_t{1});
int host_error = EAGAIN;
struct lwp *some_lwp = reinterpret_cast<struct lwp *>(std::uintptr_t{0x1000});

template <class T> void sink(T v) { benchmark::DoNotOptimize(v); }

}  // namespace

// Each operation: its name, the component call, the same entry points
// called directly.
#define VESKUSER_OPS(op)                                                      \
	op(unschedule, sink(veskuser_component_unschedule()), {               \
		int nlocks;                                                   \
		direct_table->hyp_backend_unschedule(0, &nlocks, nullptr);    \
		sink(reinterpret_cast<void *>(                                \
		    static_cast<std::intptr_t>(nlocks)));                     \
	})                                                                    \
	op(schedule, veskuser_component_schedule(cookie),                     \
	   direct_table->hyp_backend_schedule(                                \
	       static_cast<int>(reinterpret_cast<std::intptr_t>(cookie)),     \
	       nullptr))                                                      \
	op(errtrans, sink(veskuser_component_errtrans(host_error)),           \
	   sink(veskuser__errtrans(host_error)))                              \
	op(kthread, veskuser_component_kthread(), {                           \
		direct_table->hyp_schedule();                                 \
		(void)direct_table->hyp_lwproc_newlwp(0);                     \
		direct_table->hyp_unschedule();                               \
	})                                                                    \
	op(curlwp, sink(veskuser_component_curlwp()), {                       \
		direct_table->hyp_schedule();                                 \
		struct lwp *l = direct_table->hyp_lwproc_curlwp();            \
		direct_table->hyp_unschedule();                               \
		sink(l);                                                      \
	})                                                                    \
	op(switchlwp, veskuser_component_switchlwp(some_lwp), {               \
		direct_table->hyp_schedule();                                 \
		direct_table->hyp_lwproc_switch(some_lwp);                    \
		direct_table->hyp_unschedule();                               \
	})                                                                    \
	op(kthread_release, veskuser_component_kthread_release(), {           \
		direct_table->hyp_schedule();                                 \
		direct_table->hyp_lwproc_release();                           \
		direct_table->hyp_unschedule();                               \
	})

// Checked and profile mode's cost, on sequences that are correct on their
// own, so that the checker has nothing to report: each is measured with
// the table as installed plainly, with the checking entry points in front,
// and with the profiling ones.
#define VESKUSER_BALANCED(op)                                                 \
	op(unschedule_schedule,                                               \
	   veskuser_component_schedule(veskuser_component_unschedule()), 2)   \
	op(kthread_release, {                                                 \
		veskuser_component_kthread();                                 \
		veskuser_component_kthread_release();                         \
	}, 2)                                                                 \
	op(curlwp, sink(veskuser_component_curlwp()), 1)                      \
	op(switchlwp, veskuser_component_switchlwp(some_lwp), 1)              \
	op(errtrans, sink(veskuser_component_errtrans(host_error)), 1)

// Benchmarks, and plain loops of the same bodies for instruction counts.
// The loops are extern "C" and never inlined so that callgrind can name
// them: count_component_<op> and count_direct_<op>.
#define VESKUSER_DEFINE(name, component, direct)                             \
	static void bm_component_##name(benchmark::State &state)             \
	{                                                                    \
		for (auto _ : state)                                         \
			component;                                           \
	}                                                                    \
	static void bm_direct_##name(benchmark::State &state)                \
	{                                                                    \
		for (auto _ : state)                                         \
			direct;                                              \
	}                                                                    \
	extern "C" __attribute__((noinline, used)) void                      \
	count_component_##name(long times);                                  \
	extern "C" void count_component_##name(long times)                   \
	{                                                                    \
		for (long i = 0; i < times; i++)                             \
			component;                                           \
	}                                                                    \
	extern "C" __attribute__((noinline, used)) void                      \
	count_direct_##name(long times);                                     \
	extern "C" void count_direct_##name(long times)                      \
	{                                                                    \
		for (long i = 0; i < times; i++)                             \
			direct;                                              \
	}
VESKUSER_OPS(VESKUSER_DEFINE)
#undef VESKUSER_DEFINE

namespace {

enum class mode { plain, checked, profiled };

// The table of a mode, installed at the start of a run.  Checked and
// profiled, once asked for, stay so for the process.
void install(mode m)
{
	if (m == mode::checked)
		veskuser_check_enable();
	if (m == mode::profiled && veskuser_profile_enable() != 0)
		std::exit(1);
	if (veskuser_init(VESKUSER_VERSION, &noop_table) != 0 ||
	    veskuser_check_active() != (m == mode::checked ? 1 : 0) ||
	    veskuser_profile_active() != (m == mode::profiled ? 1 : 0)) {
		std::fprintf(stderr, "veskuser-bench: cannot install the %s "
			     "table\n", m == mode::plain     ? "plain"
				       : m == mode::checked ? "checked"
							    : "profiled");
		std::exit(1);
	}
}

}  // namespace

#define VESKUSER_DEFINE_BALANCED(name, body, calls)                          \
	static void bm_plain_##name(benchmark::State &state)                 \
	{                                                                    \
		install(mode::plain);                                        \
		for (auto _ : state)                                         \
			body;                                                \
	}                                                                    \
	static void bm_checked_##name(benchmark::State &state)               \
	{                                                                    \
		install(mode::checked);                                      \
		for (auto _ : state)                                         \
			body;                                                \
	}                                                                    \
	static void bm_profiled_##name(benchmark::State &state)              \
	{                                                                    \
		install(mode::profiled);                                     \
		for (auto _ : state)                                         \
			body;                                                \
	}                                                                    \
	extern "C" __attribute__((noinline, used)) void                      \
	count_plain_##name(long times);                                      \
	extern "C" void count_plain_##name(long times)                       \
	{                                                                    \
		for (long i = 0; i < times; i++)                             \
			body;                                                \
	}                                                                    \
	extern "C" __attribute__((noinline, used)) void                      \
	count_checked_##name(long times);                                    \
	extern "C" void count_checked_##name(long times)                     \
	{                                                                    \
		for (long i = 0; i < times; i++)                             \
			body;                                                \
	}                                                                    \
	extern "C" __attribute__((noinline, used)) void                      \
	count_profiled_##name(long times);                                   \
	extern "C" void count_profiled_##name(long times)                    \
	{                                                                    \
		for (long i = 0; i < times; i++)                             \
			body;                                                \
	}
VESKUSER_BALANCED(VESKUSER_DEFINE_BALANCED)
#undef VESKUSER_DEFINE_BALANCED

namespace {

struct op_entry {
	const char *name;
	void (*component)(benchmark::State &);
	void (*direct)(benchmark::State &);
	void (*count_component)(long);
	void (*count_direct)(long);
};

#define VESKUSER_ENTRY(name, component, direct)                              \
	{"veskuser_component_" #name, bm_component_##name, bm_direct_##name, \
	 count_component_##name, count_direct_##name},
const op_entry ops[] = {VESKUSER_OPS(VESKUSER_ENTRY)};
#undef VESKUSER_ENTRY

struct balanced_entry {
	const char *name;
	void (*plain)(benchmark::State &);
	void (*checked)(benchmark::State &);
	void (*profiled)(benchmark::State &);
	void (*count_plain)(long);
	void (*count_checked)(long);
	void (*count_profiled)(long);
	int calls;  // component calls per run of the body
};

#define VESKUSER_ENTRY(name, body, calls)                                    \
	{#name, bm_plain_##name, bm_checked_##name, bm_profiled_##name,      \
	 count_plain_##name, count_checked_##name, count_profiled_##name,    \
	 calls},
const balanced_entry balanced[] = {VESKUSER_BALANCED(VESKUSER_ENTRY)};
#undef VESKUSER_ENTRY

// The hand-off round trip, the module's hot path, on many threads at once.
void bm_round_trip(benchmark::State &state)
{
	for (auto _ : state)
		veskuser_component_schedule(veskuser_component_unschedule());
}

// Keeps what the console reporter shows, for the summary tables.
class summary_reporter : public benchmark::ConsoleReporter {
public:
	using ConsoleReporter::ConsoleReporter;
	struct result {
		double ns_per_iteration;  // per thread
		int threads;
	};
	std::map<std::string, result> results;

	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const Run &r : runs) {
			if (r.run_type != Run::RT_Iteration || r.iterations == 0)
				continue;
			// Real time is averaged over threads, iterations summed:
			// per-thread time per iteration is time / (iters / threads).
			const double per_thread_iters =
			    static_cast<double>(r.iterations) / r.threads;
			results[r.benchmark_name()] = {
			    r.real_accumulated_time * 1e9 / per_thread_iters,
			    static_cast<int>(r.threads)};
		}
		ConsoleReporter::ReportRuns(runs);
	}
};

// Runs work(fd) in a child process, fd a pipe whose contents come back;
// false if the child failed.
template <class F> bool in_child(F work, std::string *sent = nullptr)
{
	int fds[2];
	if (pipe(fds) != 0)
		return false;
	std::fflush(nullptr);
	const pid_t pid = fork();
	if (pid < 0)
		return false;
	if (pid == 0) {
		close(fds[0]);
		work(fds[1]);
		std::fflush(nullptr);
		_exit(0);  // without the profile report at exit
	}
	close(fds[1]);
	char buf[4096];
	for (ssize_t got; (got = read(fds[0], buf, sizeof buf)) > 0;)
		if (sent != nullptr)
			sent->append(buf, static_cast<size_t>(got));
	close(fds[0]);
	int status = 0;
	return waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
	       WEXITSTATUS(status) == 0;
}

std::vector<int> thread_counts()
{
	const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
	std::vector<int> counts;
	for (int t = 1; t < cores; t *= 2)
		counts.push_back(t);
	counts.push_back(cores);
	return counts;
}

int count_mode(const char *arg)
{
	char *end = nullptr;
	const long n = std::strtol(arg, &end, 10);
	if (end == arg || *end != '\0' || n < 1) {
		std::fprintf(stderr, "veskuser-bench: bad count '%s'\n", arg);
		return 2;
	}
	for (const op_entry &op : ops) {
		op.count_component(n);
		op.count_direct(n);
	}
	// Then the balanced loops, plain, profiled (in a child) and checked.
	for (const balanced_entry &b : balanced)
		b.count_plain(n);
	if (!in_child([n](int) {
		    install(mode::profiled);
		    for (const balanced_entry &b : balanced)
			    b.count_profiled(n);
	    }))
		return 1;
	install(mode::checked);
	for (const balanced_entry &b : balanced)
		b.count_checked(n);
	return 0;
}

}  // namespace

int main(int argc, char **argv)
{
	// Checked mode is switched on here, for its own rows only.
	unsetenv("VESKUSER_CHECK");
	if (const int rc = veskuser_init(VESKUSER_VERSION, &noop_table)) {
		std::fprintf(stderr, "veskuser-bench: veskuser_init: %s\n",
			     std::strerror(rc));
		return 1;
	}
	if (argc == 3 && std::strcmp(argv[1], "--count") == 0)
		return count_mode(argv[2]);

	// The profiled rows first, in a child that sends back "name ns" lines.
	std::map<std::string, double> profiled;
	std::string sent;
	const bool child_ok = in_child(
	    [&](int fd) {
		    for (const balanced_entry &b : balanced)
			    benchmark::RegisterBenchmark(
				(std::string("profiled/") + b.name).c_str(),
				b.profiled);
		    benchmark::Initialize(&argc, argv);
		    summary_reporter rep(benchmark::ConsoleReporter::OO_Tabular);
		    benchmark::RunSpecifiedBenchmarks(&rep);
		    for (const auto &[name, r] : rep.results) {
			    const std::string line = name + " " +
				std::to_string(r.ns_per_iteration) + "\n";
			    (void)!write(fd, line.data(), line.size());
		    }
	    },
	    &sent);
	if (!child_ok)
		return 1;
	for (size_t at = 0; at < sent.size();) {
		const size_t nl = sent.find('\n', at), sp = sent.find(' ', at);
		if (nl == std::string::npos || sp > nl)
			break;
		profiled[sent.substr(at, sp - at)] =
		    std::strtod(sent.c_str() + sp + 1, nullptr);
		at = nl + 1;
	}

	for (const op_entry &op : ops) {
		benchmark::RegisterBenchmark((std::string("component/") + op.name).c_str(), op.component);
		benchmark::RegisterBenchmark((std::string("direct/") + op.name).c_str(), op.direct);
	}
	const std::vector<int> counts = thread_counts();
	for (int t : counts)
		benchmark::RegisterBenchmark("round_trip", bm_round_trip)
		    ->Threads(t)
		    ->UseRealTime();
	// Last, as the checked rows leave checked mode on.
	for (const balanced_entry &b : balanced)
		benchmark::RegisterBenchmark((std::string("plain/") + b.name).c_str(), b.plain);
	for (const balanced_entry &b : balanced)
		benchmark::RegisterBenchmark((std::string("checked/") + b.name).c_str(), b.checked);

	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 2;
	summary_reporter rep(isatty(STDOUT_FILENO)
				 ? benchmark::ConsoleReporter::OO_Defaults
				 : benchmark::ConsoleReporter::OO_Tabular);
	benchmark::RunSpecifiedBenchmarks(&rep);
	benchmark::Shutdown();

	std::printf("\n%-36s %10s %10s %7s\n", "per call, no-op kernel (ns)",
		    "component", "direct", "ratio");
	for (const op_entry &op : ops) {
		const auto c = rep.results.find(std::string("component/") + op.name);
		const auto d = rep.results.find(std::string("direct/") + op.name);
		if (c == rep.results.end() || d == rep.results.end())
			continue;
		std::printf("%-36s %10.2f %10.2f %7.2f\n", op.name,
			    c->second.ns_per_iteration, d->second.ns_per_iteration,
			    c->second.ns_per_iteration / d->second.ns_per_iteration);
	}

	std::printf("\n%-28s %9s %9s %9s %9s %9s\n",
		    "checked, profiled: per call", "plain ns", "checked",
		    "extra", "profiled", "extra");
	for (const balanced_entry &b : balanced) {
		const auto p = rep.results.find(std::string("plain/") + b.name);
		const auto c = rep.results.find(std::string("checked/") + b.name);
		const auto f = profiled.find(std::string("profiled/") + b.name);
		if (p == rep.results.end() || c == rep.results.end() ||
		    f == profiled.end())
			continue;
		const double plain = p->second.ns_per_iteration / b.calls;
		const double checked = c->second.ns_per_iteration / b.calls;
		const double prof = f->second / b.calls;
		std::printf("%-28s %9.2f %9.2f %9.2f %9.2f %9.2f\n", b.name,
			    plain, checked, checked - plain, prof, prof - plain);
	}
	{
		const auto p = rep.results.find("plain/unschedule_schedule");
		const auto f = profiled.find("profiled/unschedule_schedule");
		if (p != rep.results.end() && f != profiled.end())
			std::printf("a profiled stretch (unschedule, then "
				    "schedule) costs %.0f ns more than a plain "
				    "one\n", f->second - p->second.ns_per_iteration);
	}

	// Every thread runs its own loop; throughput per thread should stay
	// flat as threads are added, since the module shares nothing writable.
	std::vector<summary_reporter::result> scaling;
	for (const auto &[name, r] : rep.results)
		if (name.rfind("round_trip", 0) == 0)
			scaling.push_back(r);
	std::sort(scaling.begin(), scaling.end(),
		  [](const auto &a, const auto &b) { return a.threads < b.threads; });
	if (!scaling.empty() && scaling.front().threads == 1) {
		std::printf("\n%-36s %10s %10s\n",
			    "hand-off round trip, threads", "ns/thread", "efficiency");
		for (const auto &r : scaling)
			std::printf("%-36d %10.2f %9.0f%%\n", r.threads,
				    r.ns_per_iteration,
				    100.0 * scaling.front().ns_per_iteration / r.ns_per_iteration);
	}
	return 0;
}
