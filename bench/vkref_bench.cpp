// The hand-off against the reference kernel: what a round trip out of the
// kernel and back in costs, beside CPython's release and reacquire of its
// interpreter lock where libpython is found, and how fairly the kernel
// shares its CPUs among more threads than it has.
//
//   vkref-bench [benchmark options]

#include <vesk/veskuser_component.h>
#include <vesk/vkref.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#ifdef VESKUSER_BENCH_PYTHON
#include <Python.h>
#endif

namespace {

// Uncontended, one CPU, one kernel lock carried across: the component's
// everyday step out to make a host call and back in.
void bm_round_trip(benchmark::State &state)
{
	vkref_enter();
	vkref_lock();
	for (auto _ : state)
		veskuser_component_schedule(veskuser_component_unschedule());
	vkref_unlock();
	vkref_exit();
}

#ifdef VESKUSER_BENCH_PYTHON
// The same step in CPython: release the interpreter lock, take it back.
void bm_cpython_round_trip(benchmark::State &state)
{
	for (auto _ : state)
		PyEval_RestoreThread(PyEval_SaveThread());
}
#endif

// Keeps each benchmark's time per iteration for the summary.
class summary_reporter : public benchmark::ConsoleReporter {
public:
	std::map<std::string, double> ns;

	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const Run &r : runs)
			if (r.run_type == Run::RT_Iteration && r.iterations > 0)
				ns[r.benchmark_name()] =
				    r.real_accumulated_time * 1e9 /
				    static_cast<double>(r.iterations);
		ConsoleReporter::ReportRuns(runs);
	}
};

// Oversubscription: threads = factor x CPUs, each stepping out and back in
// with no locks for a fixed time, so that the CPUs are all they contend
// for.  Reports the total rate and how evenly it was shared.
struct share {
	double per_second;   // round trips, all threads
	double spread;       // (fastest - slowest) / mean, per thread
	std::uint64_t slowest, fastest;
};

share oversubscribed(int cpus, int factor, double seconds)
{
	const int threads = cpus * factor;
	std::vector<std::uint64_t> done(static_cast<std::size_t>(threads));
	std::atomic<bool> go{false}, stop{false};
	std::atomic<int> ready{0};
	std::vector<std::thread> pool;
	for (int t = 0; t < threads; t++)
		pool.emplace_back([&, t] {
			std::uint64_t n = 0;
			ready++;
			while (!go.load())
				std::this_thread::yield();
			vkref_enter();
			while (!stop.load(std::memory_order_relaxed)) {
				veskuser_component_schedule(
				    veskuser_component_unschedule());
				n++;
			}
			vkref_exit();
			done[static_cast<std::size_t>(t)] = n;
		});
	while (ready.load() != threads)
		std::this_thread::yield();
	const auto start = std::chrono::steady_clock::now();
	go = true;
	std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
	stop = true;
	for (auto &th : pool)
		th.join();
	const double elapsed = std::chrono::duration<double>(
	    std::chrono::steady_clock::now() - start).count();

	std::uint64_t total = 0;
	for (std::uint64_t n : done)
		total += n;
	const auto [lo, hi] = std::minmax_element(done.begin(), done.end());
	const double mean = static_cast<double>(total) / threads;
	return {static_cast<double>(total) / elapsed,
		mean > 0 ? static_cast<double>(*hi - *lo) / mean : 0, *lo, *hi};
}

}  // namespace

int main(int argc, char **argv)
{
	vkref_set_fault_handler(nullptr);
	if (const int rc = vkref_start(1)) {
		std::fprintf(stderr, "vkref-bench: vkref_start: %s\n",
			     std::strerror(rc));
		return 1;
	}
	benchmark::RegisterBenchmark("refkernel/round_trip", bm_round_trip);
#ifdef VESKUSER_BENCH_PYTHON
	Py_InitializeEx(0);
	benchmark::RegisterBenchmark("cpython/round_trip",
				     bm_cpython_round_trip);
#endif
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 2;
	summary_reporter rep;
	benchmark::RunSpecifiedBenchmarks(&rep);
	benchmark::Shutdown();

	const auto ours = rep.ns.find("refkernel/round_trip");
	if (ours != rep.ns.end()) {
		std::printf("\nhand-off round trip, one CPU, one lock held: "
			    "%.1f ns\n", ours->second);
#ifdef VESKUSER_BENCH_PYTHON
		const auto py = rep.ns.find("cpython/round_trip");
		if (py != rep.ns.end())
			std::printf("CPython PyEval_SaveThread + "
				    "PyEval_RestoreThread: %.1f ns; ratio "
				    "%.2f (below 1: faster than CPython)\n",
				    py->second, ours->second / py->second);
#else
		std::printf("CPython: libpython not found at build time; "
			    "not measured\n");
#endif
	}
	if (vkref_stop() != 0)
		return 1;

	constexpr int cpus = 2;
	std::printf("\noversubscribed: %d CPUs, no locks held, 1 s each\n"
		    "%-8s %8s %14s %12s %12s %8s\n", cpus, "threads", "factor",
		    "round trips/s", "slowest", "fastest", "spread");
	if (vkref_start(cpus) != 0)
		return 1;
	for (int factor : {1, 4, 32}) {
		const share s = oversubscribed(cpus, factor, 1.0);
		std::printf("%-8d %7dx %14.0f %12llu %12llu %7.1f%%\n",
			    cpus * factor, factor, s.per_second,
			    static_cast<unsigned long long>(s.slowest),
			    static_cast<unsigned long long>(s.fastest),
			    100 * s.spread);
	}
	return vkref_stop() != 0;
}
