// SPDX-License-Identifier: BSD-2-Clause
// vkref-chaos-bench: the programs behind chaos mode's figures, each run
// once a process (bench/chaos_figures.py runs them over seeds, idle and
// under load, and beside their plain runs).
//
//   vkref-chaos-bench updates   three threads, racy updates inside the
//                               kernel and a barrier of sleeps
//   vkref-chaos-bench wakeup    two waiters that look, step out and sleep
//                               (a lost-wakeup pattern), and a poster
//   vkref-chaos-bench sleeplock WRITERS [ROUNDS]
//                               100 threads on 2 CPUs, all in the kernel
//                               before any goes on, WRITERS of them then
//                               taking a lock made of sleeps ROUNDS times
//                               (1 if not given)
//
// The first two print "outcome N interleaving HEX": N the component's
// result, HEX a digest of the order in which its threads ran inside the
// kernel.  All its shared state is touched inside the kernel, its sleeps
// have no timeout, and its threads line up for one CPU one after another,
// as chaos mode needs to replay a run.  sleeplock starts its threads, then
// the kernel, and lets them all go at once; it prints the time from the
// kernel's start to its stop, in milliseconds.

#include <vesk/veskuser_component.h>
#include <vesk/vkref.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>


#include "lined_up.h"

namespace {

[[noreturn]] void usage()
{
	std::fputs("usage: vkref-chaos-bench updates | wakeup | sleeplock WRITERS "
		   "[ROUNDS]\n",
		   stderr);
	std::exit(2);
}

void host_call()
{
	veskuser_component_schedule(veskuser_component_unschedule());
}

// The order threads ran in, one entry a step, written inside the kernel on
// its one CPU.
std::vector<std::uint8_t> steps;

void step(int thread) { steps.push_back(static_cast<std::uint8_t>(thread)); }

template <class Body>
void run_lined_up(int threads, Body body)
{
	if (!lined_up(threads, body))
		std::exit(1);
}

std::uint64_t digest()
{
	std::uint64_t h = 0xcbf29ce484222325u;  // FNV-1a
	for (const std::uint8_t s : steps)
		h = (h ^ s) * 0x100000001b3u;
	return h;
}

// Each adds to a counter across a host call, which loses an update when
// another thread's comes in between, then meets the others at a barrier.
int updates()
{
	constexpr int threads = 3, rounds = 8;
	int counter = 0, arrived = 0, round = 0;  // under the big lock
	run_lined_up(threads, [&](int me) {
		vkref_lock();
		for (int r = 0; r < rounds; r++) {
			step(me);
			const int seen = counter;
			host_call();
			counter = seen + 1;
			step(me);
			if (++arrived == threads) {
				arrived = 0;
				round++;
				vkref_wakeup(&round);
			} else {
				for (const int mine = round; round == mine;)
					vkref_sleep(&round, 0);
			}
		}
		vkref_unlock();
	});
	return counter;
}

// Each waiter looks at the post, steps out, then sleeps: a post and its
// wakeup in between are lost.  The poster then wakes, round after round,
// whoever sleeps on, until both are done: the outcome counts the wakeups
// that found a waiter asleep after the post.
int wakeups()
{
	bool posted = false;  // under the big lock, with the rest
	int done = 0, lost = 0;
	run_lined_up(3, [&](int me) {
		vkref_lock();
		if (me == 2) {
			step(me);
			posted = true;
			vkref_wakeup(&posted);
			while (done < 2) {
				step(me);
				lost += vkref_wakeup(&posted);
				host_call();
			}
		} else {
			while (!posted) {
				step(me);
				host_call();
				vkref_sleep(&posted, 0);
			}
			step(me);
			done++;
		}
		vkref_unlock();
	});
	return lost;
}

// A lock made of sleeps: taken under the big lock, slept for while held.
struct sleep_lock {
	bool held = false;

	void take()
	{
		vkref_lock();
		while (held)
			vkref_sleep(&held, 0);
		held = true;
		vkref_unlock();
	}
	void give()
	{
		vkref_lock();
		held = false;
		vkref_wakeup(&held);
		vkref_unlock();
	}
};

double sleeplock(int writers, int rounds)
{
	constexpr int threads = 100;
	sleep_lock lk;
	long value = 0;  // under lk
	long reads = 0;  // under the big lock
	int arrived = 0;  // under the big lock
	std::atomic<bool> go{false};
	std::vector<std::thread> pool;
	for (int t = 0; t < threads; t++)
		pool.emplace_back([&, t] {
			go.wait(false);
			vkref_enter();
			vkref_lock();  // all in before any goes on
			if (++arrived == threads)
				vkref_wakeup(&arrived);
			while (arrived < threads)
				vkref_sleep(&arrived, 0);
			vkref_unlock();
			for (int r = 0; r < rounds; r++) {
				if (t < writers) {
					lk.take();
					host_call();
					value++;
					lk.give();
				} else {
					vkref_lock();
					reads += value >= 0;
					vkref_unlock();
					host_call();
				}
			}
			vkref_exit();
		});
	const auto start = std::chrono::steady_clock::now();
	if (vkref_start(2) != 0)
		std::exit(1);
	go = true;
	go.notify_all();
	for (auto &th : pool)
		th.join();
	if (vkref_stop() != 0 || value != static_cast<long>(writers) * rounds)
		std::exit(1);
	return std::chrono::duration<double, std::milli>(
		   std::chrono::steady_clock::now() - start)
	    .count();
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc == 2 && std::strcmp(argv[1], "updates") == 0) {
		const int n = updates();
		std::printf("outcome %d interleaving %016llx\n", n,
			    static_cast<unsigned long long>(digest()));
	} else if (argc == 2 && std::strcmp(argv[1], "wakeup") == 0) {
		const int n = wakeups();
		std::printf("outcome %d interleaving %016llx\n", n,
			    static_cast<unsigned long long>(digest()));
	} else if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "sleeplock") == 0) {
		const int writers = std::atoi(argv[2]);
		const int rounds = argc == 4 ? std::atoi(argv[3]) : 1;
		if (writers < 0 || writers > 100 || rounds < 1)
			usage();
		std::printf("%.2f\n", sleeplock(writers, rounds));
	} else {
		usage();
	}
	return 0;
}
