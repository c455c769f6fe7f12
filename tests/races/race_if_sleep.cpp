// SPDX-License-Identifier: BSD-2-Clause
// race_if_sleep [racy|mended]: two players take turns, each sleeping on
// its own channel until the other passes it the turn.

#include "race.h"

int main(int argc, char **argv)
{
	const bool mended = race::mended(argc, argv);
	constexpr int rounds = 20;
	int turn = 0;  // under the big lock
	int chan[2];
	race::run(2, [&](int me) {
		vkref_lock();
		for (int r = 0; r < rounds; r++) {
			if (!mended) {
				// The race: `if` where `while` belongs.  A sleep may
				// end with nothing changed, and the turn is not
				// looked at again.
				if (turn != me)
					vkref_sleep(&chan[me], 0);
			} else {
				while (turn != me)
					vkref_sleep(&chan[me], 0);
			}
			if (turn != me)
				race::bug("player %d went on in round %d out of turn",
					  me, r);
			turn = 1 - me;
			vkref_wakeup(&chan[1 - me]);
		}
		vkref_unlock();
	});
	return 0;
}
