// SPDX-License-Identifier: BSD-2-Clause
// main returns while threads still call into the kernel: exit() must find
// nothing of the kernel's to tear down under them.

#include <vesk/veskuser_component.h>
#include <vesk/vkref.h>

#include <pthread.h>
#include <unistd.h>

namespace {

void *churn(void *)
{
	for (;;) {
		veskuser_component_kthread();
		veskuser_component_kthread_release();
	}
}

}  // namespace

int main()
{
	constexpr int threads = 4;
	if (vkref_start(threads) != 0)
		return 2;
	for (int i = 0; i < threads; i++) {
		pthread_t t;
		if (pthread_create(&t, nullptr, churn, nullptr) != 0)
			return 3;
		pthread_detach(t);
	}
	usleep(20000);
	return 0;
}
