// SPDX-License-Identifier: BSD-2-Clause
// The component against the reference kernel, from C++ with the scope
// guards: a read outside the kernel that keeps the thread's locks, and
// host threads with lwps of their own.  With argument "misuse" it hands
// back a cookie it never had.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <vesk/veskuser.h>
#include <vesk/veskuser_component.hpp>
#include <vesk/vkref.h>

#include "component.h"

namespace {

std::string prog;
std::atomic<bool> failed{false};

void check(bool ok, const char *what)
{
	if (!ok) {
		std::fprintf(stderr, "%s: FAILED: %s\n", prog.c_str(), what);
		failed = true;
	}
}

}  // namespace

int main(int argc, char **argv)
{
	prog = argv[0];
	int fd = open(argv[0], O_RDONLY);
	if (fd < 0 || vkref_start(2) != 0) {
		std::perror(argv[0]);
		return 1;
	}
	if (argc > 1 && std::strcmp(argv[1], "misuse") == 0) {
		veskuser_component_schedule(nullptr);
		return 0;
	}

	// Four kernel threads, each reading its file outside with its holds.
	std::vector<std::thread> threads;
	for (int i = 0; i < 4; i++) {
		threads.emplace_back([fd] {
			vesk::kthread_context lwp;
			check(vesk::curlwp() != nullptr, "a host thread's own lwp");
			vkref_enter();
			vkref_lock();
			char buf[4];
			size_t done = 0;
			check(component_read(fd, buf, sizeof buf, 0, &done) == 0 &&
			          done == 4 && std::memcmp(buf, "\177ELF", 4) == 0,
			      "the read outside the kernel");
			check(vkref_lock_holds() == 1, "back inside with the hold");
			vkref_unlock();
			vkref_exit();
		});
	}
	for (auto &t : threads)
		t.join();

	vkref_stats stats{};
	vkref_get_stats(&stats);
	check(stats.faults == 0 && stats.lwps_alive == 0, "no fault, no lwp left");
	check(vkref_stop() == 0, "the kernel stops");
	close(fd);
	if (failed)
		return 1;
	std::printf("%s: checked mode %s, all checks held\n", argv[0],
	            veskuser_check_active() ? "on" : "off");
	return 0;
}
