// SPDX-License-Identifier: BSD-2-Clause
// race_lost_update [racy|mended]: two threads each add 10 to a counter
// under the big lock, with a host call in every update (fewer than the 16
// steps out after which a plain turn may end, which would show the race).

#include "race.h"

int main(int argc, char **argv)
{
	const bool mended = race::mended(argc, argv);
	constexpr int each = 10;
	int counter = 0;  // under the big lock
	race::run(2, [&](int) {
		vkref_lock();
		for (int i = 0; i < each; i++) {
			if (!mended) {
				// The race: the host call lets the big lock go, and an
				// update made between the read and the write is lost.
				const int seen = counter;
				race::host_call();
				counter = seen + 1;
			} else {
				race::host_call();
				counter++;
			}
		}
		vkref_unlock();
	});
	if (counter != 2 * each)
		race::bug("lost %d of %d updates", 2 * each - counter, 2 * each);
	return 0;
}
