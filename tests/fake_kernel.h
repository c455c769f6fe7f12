/* SPDX-License-Identifier: BSD-2-Clause */
// A recording fake kernel: every slot the component module may call logs
// which slot ran, its arguments and the calling thread.  The slots it must
// never call, and the reserved block, are poisoned.
#ifndef VESKUSER_TESTS_FAKE_KERNEL_H
#define VESKUSER_TESTS_FAKE_KERNEL_H

#include <vesk/veskuser.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace fake {

enum class slot {
	schedule,
	unschedule,
	backend_unschedule,
	backend_schedule,
	lwproc_switch,
	lwproc_release,
	lwproc_newlwp,
	lwproc_curlwp,
};

struct call {
	slot which;
	int table;             // which installed variant ran (0 or 1)
	std::intptr_t arg0;    // first int argument, or 0
	const void *arg1;      // pointer argument, if any
	const void *interlock; // interlock argument, if any
	std::thread::id thread;
};

// Per-thread answers the fake gives back.
struct script {
	int nlocks = 0;                 // stored by hyp_backend_unschedule
	int newlwp_result = 0;          // returned by hyp_lwproc_newlwp
	struct lwp *curlwp = nullptr;   // returned by hyp_lwproc_curlwp
};
script &my_script();

// The table with recording slots; variant tags every call it makes.
struct veskuser_hyperup table(int variant = 0);

// Install table(variant) with veskuser_init and clear the log.  Callers
// assert on the result, so that a refused table stops the test.
[[nodiscard]] ::testing::AssertionResult install(int variant = 0);

void clear();
std::vector<call> calls();                     // every thread's, in order
std::vector<call> calls_of(std::thread::id t); // one thread's, in order
int poisoned_calls();

}  // namespace fake

#endif
