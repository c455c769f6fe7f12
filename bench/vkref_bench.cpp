// SPDX-License-Identifier: BSD-2-Clause
// The hand-off against the reference kernel: what a round trip out of the
// kernel and back in costs, beside CPython's release and reacquire of its
// interpreter lock where libpython is found; how fairly and how fast the
// kernel shares its CPUs among more threads than it has, also while one
// thread stays out long; and what a sleep/wakeup ping-pong costs beside a
// pthread mutex and condition variable.  The round trip is measured in
// chaos mode too, where its holds and hand-overs are the cost.
//
//   vkref-bench [benchmark options]
//   vkref-bench --count N    N round trips, then N holds of the big lock,
//                            for instruction counting (callgrind)

#include <vesk/veskuser_component.h>
#include <vesk/vkref.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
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

// A host thread's kernel thread context, made and released: the kernel
// keeps where each lwp was taken, for a stop it keeps from happening.
void bm_kthread_release(benchmark::State &state)
{
	for (auto _ : state) {
		veskuser_component_kthread();
		veskuser_component_kthread_release();
	}
}

#ifdef VESKUSER_BENCH_PYTHON
// The same step in CPython: release the interpreter lock, take it back.
void bm_cpython_round_trip(benchmark::State &state)
{
	for (auto _ : state)
		PyEval_RestoreThread(PyEval_SaveThread());
}
#endif

// The same round trip in chaos mode, with seed 1, for `seconds`: ns each.
double chaos_round_trip(double seconds)
{
	vkref_chaos(1);
	if (vkref_start(1) != 0)
		return 0;
	vkref_enter();
	vkref_lock();
	std::uint64_t trips = 0;
	const auto start = std::chrono::steady_clock::now();
	const auto until = start + std::chrono::duration<double>(seconds);
	do {
		for (int i = 0; i < 64; i++)
			veskuser_component_schedule(veskuser_component_unschedule());
		trips += 64;
	} while (std::chrono::steady_clock::now() < until);
	const double ns = std::chrono::duration<double, std::nano>(
			      std::chrono::steady_clock::now() - start).count();
	vkref_unlock();
	vkref_exit();
	const bool stopped = vkref_stop() == 0;
	vkref_chaos(0);
	return stopped ? ns / static_cast<double>(trips) : 0;
}

// The same round trip, and a take and let go of the big lock, as plain
// loops whose instructions callgrind counts (bench/callgrind_counts.py).
extern "C" __attribute__((noinline, used)) void count_round_trip(long times);
extern "C" void count_round_trip(long times)
{
	for (long i = 0; i < times; i++)
		veskuser_component_schedule(veskuser_component_unschedule());
}

extern "C" __attribute__((noinline, used)) void count_lock(long times);
extern "C" void count_lock(long times)
{
	for (long i = 0; i < times; i++) {
		vkref_lock();
		vkref_unlock();
	}
}

int count(long times)
{
	if (vkref_start(1) != 0)
		return 1;
	vkref_enter();
	vkref_lock();
	count_round_trip(times);
	vkref_unlock();
	count_lock(times);
	vkref_exit();
	return vkref_stop() != 0;
}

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

// `threads` round-trip for `seconds`; with `sleeper`, one more thread
// steps out for 20 ms between its round trips, and is not counted.
share oversubscribed(int threads, double seconds, bool sleeper = false)
{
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
	if (sleeper)
		pool.emplace_back([&] {
			while (!go.load())
				std::this_thread::yield();
			vkref_enter();
			while (!stop.load(std::memory_order_relaxed)) {
				void *cookie = veskuser_component_unschedule();
				std::this_thread::sleep_for(std::chrono::milliseconds(20));
				veskuser_component_schedule(cookie);
			}
			vkref_exit();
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

// Two threads take turns, each passing the turn on and waiting for it
// to come back: round trips (both turns) per second.

// The kernel's way: the turn under the big lock, vkref_sleep to wait for
// it, vkref_wakeup to pass it on.
double kernel_ping_pong(double seconds)
{
	int turn = 0;  // under the big lock
	std::atomic<bool> stop{false};
	std::uint64_t trips = 0;
	auto player = [&](int me) {
		vkref_enter();
		vkref_lock();
		for (;;) {
			while (turn != me && !stop.load(std::memory_order_relaxed))
				vkref_sleep(&turn, 0);
			if (stop.load(std::memory_order_relaxed))
				break;
			turn = 1 - me;
			trips += me == 0;
			vkref_wakeup(&turn);
		}
		vkref_wakeup(&turn);
		vkref_unlock();
		vkref_exit();
	};
	std::thread a(player, 0), b(player, 1);
	std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
	stop = true;
	vkref_wakeup(&turn);
	a.join();
	b.join();
	return static_cast<double>(trips) / seconds;
}

// The host's way: a mutex and a condition variable.
double pthread_ping_pong(double seconds)
{
	std::mutex m;
	std::condition_variable cv;
	int turn = 0;
	std::atomic<bool> stop{false};
	std::uint64_t trips = 0;
	auto player = [&](int me) {
		std::unique_lock<std::mutex> g(m);
		for (;;) {
			cv.wait(g, [&] { return turn == me || stop.load(); });
			if (stop.load())
				break;
			turn = 1 - me;
			trips += me == 0;
			cv.notify_one();
		}
		cv.notify_all();
	};
	std::thread a(player, 0), b(player, 1);
	std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
	{
		const std::lock_guard<std::mutex> g(m);
		stop = true;
	}
	cv.notify_all();
	a.join();
	b.join();
	return static_cast<double>(trips) / seconds;
}

void print_share(const char *label, int threads, const share &s, double of)
{
	std::printf("%-22s %7d %14.0f %7.0f%% %12llu %12llu %7.1f%%\n", label,
		    threads, s.per_second, 100 * s.per_second / of,
		    static_cast<unsigned long long>(s.slowest),
		    static_cast<unsigned long long>(s.fastest), 100 * s.spread);
}

}  // namespace

int main(int argc, char **argv)
{
	vkref_set_fault_handler(nullptr);
	if (argc == 3 && std::strcmp(argv[1], "--count") == 0)
		return count(std::atol(argv[2]));
	if (const int rc = vkref_start(1)) {
		std::fprintf(stderr, "vkref-bench: vkref_start: %s\n",
			     std::strerror(rc));
		return 1;
	}
	benchmark::RegisterBenchmark("refkernel/round_trip", bm_round_trip);
	benchmark::RegisterBenchmark("refkernel/kthread_release",
				     bm_kthread_release);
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
	const auto lwp = rep.ns.find("refkernel/kthread_release");
	if (lwp != rep.ns.end())
		std::printf("an lwp made and released (veskuser_component_kthread, "
			    "then _release): %.1f ns\n", lwp->second);
	if (vkref_stop() != 0)
		return 1;
	if (ours != rep.ns.end()) {
		const double chaos_ns = chaos_round_trip(1.0);
		std::printf("the same in chaos mode (seed 1): %.1f ns, %.0f times "
			    "the plain one\n", chaos_ns, chaos_ns / ours->second);
	}

	constexpr int cpus = 2;
	constexpr double seconds = 1.0;
	std::printf("\noversubscribed: %d CPUs, no locks held, %.0f s each; "
		    "%% of 1x\n%-22s %7s %14s %8s %12s %12s %8s\n", cpus, seconds,
		    "case", "threads", "round trips/s", "of 1x", "slowest",
		    "fastest", "spread");
	if (vkref_start(cpus) != 0)
		return 1;
	const share one = oversubscribed(cpus, seconds);
	print_share("1x", cpus, one, one.per_second);
	for (int factor : {4, 32}) {
		const std::string label = std::to_string(factor) + "x";
		print_share(label.c_str(), cpus * factor,
			    oversubscribed(cpus * factor, seconds), one.per_second);
	}
	if (vkref_stop() != 0)
		return 1;

	// A thread that stays out long must not change how the others are
	// served: one CPU, eight threads, with and without it.
	std::printf("\none CPU, 8 threads; %% of the same without the sleeper\n");
	if (vkref_start(1) != 0)
		return 1;
	const share plain = oversubscribed(8, seconds);
	print_share("8 threads", 8, plain, plain.per_second);
	print_share("+1 out 20 ms a trip", 8, oversubscribed(8, seconds, true),
		    plain.per_second);

	std::printf("\nping-pong between two threads, round trips/s\n");
	const double kernel_rate = kernel_ping_pong(seconds);
	const double host_rate = pthread_ping_pong(seconds);
	std::printf("%-34s %12.0f\n%-34s %12.0f\nratio %.2f (above 1: faster "
		    "than the host's)\n", "vkref_sleep / vkref_wakeup", kernel_rate,
		    "pthread mutex + condition variable", host_rate,
		    kernel_rate / host_rate);
	return vkref_stop() != 0;
}
