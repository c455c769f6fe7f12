// SPDX-License-Identifier: BSD-2-Clause
// race_lost_wakeup [racy|mended]: a waiter sleeps until a poster posts.
// Once the poster is done, the main thread looks until the waiter is: a
// waiter asleep after the post, and the wakeup that came with it, missed
// the wakeup, and would sleep for ever.

#include "race.h"

#include <atomic>

int main(int argc, char **argv)
{
	const bool mended = race::mended(argc, argv);
	bool posted = false;  // under the big lock
	std::atomic<bool> posted_all{false}, waited{false};
	race::run(2, [&](int me) {
		vkref_lock();
		if (me == 1) {  // the poster
			posted = true;
			vkref_wakeup(&posted);
			posted_all = true;
		} else if (!mended) {
			// The race: the condition is looked at before a host
			// call, which lets the big lock go; the wakeup can come in
			// between and find nobody asleep.
			while (!posted) {
				race::host_call();
				vkref_sleep(&posted, 0);
			}
		} else {
			race::host_call();
			while (!posted)
				vkref_sleep(&posted, 0);
		}
		if (me == 0)
			waited = true;
		vkref_unlock();
	}, [&] {
		while (!posted_all.load())
			sched_yield();
		while (!waited.load()) {
			vkref_enter();
			vkref_lock();
			if (vkref_wakeup(&posted) > 0)
				race::bug("lost wakeup: the waiter slept on after "
					  "the post");
			vkref_unlock();
			vkref_exit();
			sched_yield();
		}
	});
	return 0;
}
