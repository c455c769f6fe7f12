/* SPDX-License-Identifier: BSD-2-Clause */
// The demo's workload, the part that uses the library: what each thread
// reports back, and the loops of the kernel-side and the host worker
// threads (workload.cpp).
#ifndef VESKUSER_DEMO_WORKLOAD_H
#define VESKUSER_DEMO_WORKLOAD_H

#include "demo.h"

#include <atomic>
#include <cstdint>

namespace demo {

// What every thread reports back; each thread writes only its own, and
// the progress bar reads `done`.  Nothing here allocates: a thread that
// runs short of memory must not end the program.
struct tally {
	std::atomic<std::uint32_t> done{0};  // iterations, at most 100 000 000
	std::int64_t locks_carried = 0;
	std::int64_t reads = 0;
	std::int64_t bytes = 0;
	std::int64_t translated = 0;
	std::int64_t refused = 0;  // lwps the kernel would not create
	std::int64_t failures = 0;
	const char *first_failure = nullptr;

	void fail(const char *what)
	{
		if (failures++ == 0)
			first_failure = what;
	}
};

// Shared by the kernel-side threads; touched only under the big lock.
extern std::int64_t locked_counter;

// One kernel-side thread's run, and one host worker's; each stops early
// once `stopping` is set.
void kernel_side(int id, long iterations, const io_setup &io, tally &t);
void host_worker(long iterations, tally &t);

}  // namespace demo

#endif
