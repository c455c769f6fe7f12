// SPDX-License-Identifier: BSD-2-Clause
// The component against the reference kernel, from C++ with the scope
// guards: host threads with lwps of their own, each a kernel thread whose
// read outside the kernel keeps its hold, and a guarded step out.
#include <cstring>
#include <thread>
#include <vector>

#include <vesk/veskuser_component.hpp>
#include <vesk/vkref.h>

#include "component.h"
#include "harness.h"

int main(int argc, char **argv)
{
	int fd = harness_start(argc, argv);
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
			{
				vesk::unscheduled out;
				check(!vkref_inside(), "outside in the guard's scope");
			}
			check(vkref_lock_holds() == 1, "back inside with the hold");
			vkref_unlock();
			vkref_exit();
		});
	}
	for (auto &t : threads)
		t.join();
	return harness_end(fd);
}
