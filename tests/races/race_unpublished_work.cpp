// SPDX-License-Identifier: BSD-2-Clause
// race_unpublished_work [racy|mended]: a server lets a worker go on a job
// whose data comes from a host call.

#include "race.h"

int main(int argc, char **argv)
{
	const bool mended = race::mended(argc, argv);
	bool go = false;  // under the big lock, with the job's data
	int data = 0;
	auto fetch = [] {
		race::host_call();
		return 42;
	};
	race::run(2, [&](int me) {
		vkref_lock();
		if (me == 1) {  // the worker
			while (!go)
				vkref_sleep(&go, 0);
			if (data != 42)
				race::bug("the worker read the job before it was "
					  "published");
		} else if (!mended) {
			// The race: the worker is let go before the data it reads
			// is in place, and the host call lets it run.
			go = true;
			vkref_wakeup(&go);
			data = fetch();
		} else {
			data = fetch();
			go = true;
			vkref_wakeup(&go);
		}
		vkref_unlock();
	});
	return 0;
}
