/* SPDX-License-Identifier: BSD-2-Clause */
// lined_up.h - a kernel of one CPU whose threads line up for it one after
// another: each starts once the one before it waits for the CPU, which the
// calling thread holds until all wait.  So each has the same place in the
// order of first entry in every run, and in chaos mode the kernel's
// decisions alone order what runs inside.  For the race programs, the
// schedule tests and vkref-chaos-bench.
#ifndef VESKUSER_TESTS_LINED_UP_H
#define VESKUSER_TESTS_LINED_UP_H

#include <vesk/vkref.h>

#include <thread>
#include <vector>

#include <sched.h>

// Starts the kernel, runs body(i) inside on `threads` threads, and
// watch() on the calling thread, outside, until they are done; then stops
// it.  False if the kernel did not start or stop.
template <class Body, class Watch>
bool lined_up(int threads, Body body, Watch watch)
{
	if (vkref_start(1) != 0)
		return false;
	vkref_enter();
	std::vector<std::thread> pool;
	for (int i = 0; i < threads; i++) {
		pool.emplace_back([&body, i] {
			vkref_enter();
			body(i);
			vkref_exit();
		});
		for (vkref_stats s{}; vkref_get_stats(&s), s.waiting <= i;)
			sched_yield();
	}
	vkref_exit();
	watch();
	for (auto &t : pool)
		t.join();
	return vkref_stop() == 0;
}

template <class Body>
bool lined_up(int threads, Body body)
{
	return lined_up(threads, body, [] {});
}

#endif  // VESKUSER_TESTS_LINED_UP_H
