// SPDX-License-Identifier: BSD-2-Clause
// How the demo uses the library: the seven component calls doing their
// real job on host threads, against the reference kernel.
//
// Kernel-side threads hold kernel locks, step out with
// veskuser_component_unschedule, do host I/O, translate a failing call's
// errno, and step back in with their locks.  Host worker threads take an
// lwp of their own, read it back, switch, and release it.  Each thread
// checks every result and writes only its own tally, allocating nothing:
// a thread short of memory fails a check, never the program.

#include "workload.h"

#include <vesk/veskuser_component.h>
#include <vesk/veskuser_errno.h>
#include <vesk/vkref.h>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace demo {

std::int64_t locked_counter;

void kernel_side(int id, long iterations, const io_setup &io, tally &t)
{
	const int want = 1 + id % 3;  // locks held across each hand-off
	char buf[4096];
	const auto expect = static_cast<ssize_t>(
	    std::min<off_t>(io.size, static_cast<off_t>(sizeof buf)));

	vkref_enter();
	for (int i = 0; i < want; i++)
		vkref_lock();
	for (long i = 0; i < iterations && !stopping.load(std::memory_order_relaxed);
	     i++) {
		locked_counter++;

		void *cookie = veskuser_component_unschedule();
		// Outside: the thread holds nothing, and does host work.
		if (vkref_lock_holds() != 0)
			t.fail("locks held outside the kernel");
		const ssize_t n = pread(io.fd, buf, sizeof buf, 0);
		if (n < 0) {
			t.fail("reading the data file failed");
		} else {
			// A file whose size is known must give all of it, unless
			// it changed meanwhile; /proc files and such say 0.
			struct stat st;
			if (io.size > 0 && n != expect &&
			    (fstat(io.fd, &st) != 0 || st.st_size == io.size))
				t.fail("short read of the data file");
			t.bytes += n;
		}
		t.reads++;
		int kerr = 0;
		if (i % 1000 == 0) {
			if (open(io.missing.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ||
			    errno != ENOENT)
				t.fail("opening a missing path did not fail");
			kerr = veskuser_component_errtrans(errno);
			if (kerr != VESK_ENOENT)
				t.fail("ENOENT translated wrongly");
			t.translated++;
		}
		veskuser_component_schedule(cookie);

		if (kerr != 0 && errno != ENOENT)
			t.fail("stepping back in changed errno");
		if (vkref_lock_holds() != want)
			t.fail("lock count changed across the hand-off");
		t.locks_carried += want;
		t.done.fetch_add(1, std::memory_order_relaxed);
	}
	for (int i = 0; i < want; i++)
		vkref_unlock();
#ifdef VESKUSER_DEMO_FAULT
	// Built so for a test alone: one unlock too many, which the kernel
	// reports and refuses, so that only the verdict on faults can see it.
	if (id == 0)
		vkref_unlock();
#endif
	vkref_exit();
}

void host_worker(long iterations, tally &t)
{
	for (long i = 0; i < iterations && !stopping.load(std::memory_order_relaxed);
	     i++) {
		veskuser_component_kthread();
		struct lwp *l = veskuser_component_curlwp();
		if (l == nullptr) {
			// Refused, for want of memory: there is nothing to switch
			// or release, and veskuser_component_kthread cannot say so.
			t.refused++;
			t.done.fetch_add(1, std::memory_order_relaxed);
			continue;
		}
		veskuser_component_switchlwp(nullptr);
		if (veskuser_component_curlwp() != nullptr)
			t.fail("switching to no lwp did not take");
		veskuser_component_switchlwp(l);
		if (veskuser_component_curlwp() != l)
			t.fail("switching back did not take");
		veskuser_component_kthread_release();
		if (veskuser_component_curlwp() != nullptr)
			t.fail("lwp still current after release");
		t.done.fetch_add(1, std::memory_order_relaxed);
	}
}

}  // namespace demo
