// SPDX-License-Identifier: BSD-2-Clause
// Threads that turn profile mode on at once: the set-up is done once, so
// the report is written once at exit.

#include <vesk/veskuser.h>

#include <atomic>
#include <thread>
#include <vector>

int main()
{
	constexpr int threads = 4;
	std::atomic<bool> go{false};
	std::atomic<int> failed{0};
	std::vector<std::thread> pool;
	for (int i = 0; i < threads; i++)
		pool.emplace_back([&] {
			while (!go)
				;
			failed += veskuser_profile_enable() != 0;
		});
	go = true;
	for (auto &t : pool)
		t.join();
	return failed == 0 ? 0 : 1;
}
