// SPDX-License-Identifier: BSD-2-Clause
// The misuses of the component calls that checked mode reports, one per
// run: `misuse NAME`, and the ends of a program, by returning from main or
// by exit on another thread, holding what it should not or nothing.  Runs
// against the reference kernel, whose own reports are counted, not
// printed, so that what stops the run is checked mode's.  Prints "ran on
// after NAME" when it comes through.

#include <vesk/veskuser_component.h>
#include <vesk/vkref.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <pthread.h>

#include "call_sites.h"

// Named in the dynamic symbol table, so that its site reads
// function+0xOFF (misuse+0xADDR); the others' lambdas have no dynamic
// name, and theirs read misuse+0xADDR.
SITE void misuse_unschedule_twice();

namespace {

int kernel_faults;
void count_fault(const char *, const char *) { kernel_faults++; }

void *cookie_of(std::intptr_t n) { return reinterpret_cast<void *>(n); }

void enter_with(int locks)
{
	vkref_enter();
	for (int i = 0; i < locks; i++)
		vkref_lock();
}

void leave()
{
	while (vkref_lock_holds() > 0)
		vkref_unlock();
	vkref_exit();
}

// A kernel whose hyp_backend_schedule changes errno: the reference
// kernel's entry points with that one slot wrapped.
void (*real_backend_schedule)(int, void *);
void clobbering_backend_schedule(int nlocks, void *interlock)
{
	real_backend_schedule(nlocks, interlock);
	errno = EDOM;
}

// The default's line, going on.
void print_report(const char *call, const char *fault)
{
	std::fprintf(stderr, "veskuser: %s: %s\n", call, fault);
}

struct misuse {
	const char *name;
	void (*commit)();
};
const misuse *chosen;

// How every run that comes through ends.
int finish()
{
	(void)vkref_stop();
	std::printf("ran on after %s (%d kernel fault(s))\n", chosen->name,
		    kernel_faults);
	return 0;
}

const misuse misuses[] = {
    {"schedule-without-cookie",
     [] {
	     veskuser_component_schedule(nullptr);
	     leave();
     }},
    {"cookie-count",
     [] {
	     enter_with(2);
	     (void)veskuser_component_unschedule();
	     veskuser_component_schedule(cookie_of(1));
	     leave();
     }},
    {"unschedule-twice", misuse_unschedule_twice},
    {"thread-ends-out",
     [] {
	     std::thread([] {
		     enter_with(0);
		     (void)veskuser_component_unschedule();
	     }).join();
     }},
    {"release-without-lwp", [] { veskuser_component_kthread_release(); }},
    {"thread-ends-with-lwp",
     [] { std::thread([] { veskuser_component_kthread(); }).join(); }},
    {"lwp-refused",
     [] {
	     // A stopped kernel refuses the lwp.
	     vkref_stop();
	     veskuser_component_kthread();
	     vkref_start(1);
     }},
    {"errno-changed",
     [] {
	     struct veskuser_hyperup t = *vkref_hyperup();
	     real_backend_schedule = t.hyp_backend_schedule;
	     t.hyp_backend_schedule = clobbering_backend_schedule;
	     if (veskuser_init(VESKUSER_VERSION, &t) != 0)
		     return;
	     enter_with(0);
	     veskuser_component_schedule(veskuser_component_unschedule());
	     leave();
     }},
    // The main thread ends as main returns.
    {"main-returns-out",
     [] {
	     enter_with(2);
	     (void)veskuser_component_unschedule();
     }},
    {"main-returns-with-lwp", [] { veskuser_component_kthread(); }},
    {"thread-exits-out",
     [] {
	     std::thread([] {
		     enter_with(1);
		     (void)veskuser_component_unschedule();
		     std::exit(finish());
	     }).join();
     }},
    // The last thread to end calls exit after its thread-exit check; the
    // handler lets the run go on, so that a second report would show.
    {"last-thread-ends-out",
     [] {
	     veskuser_check_set_handler(print_report);
	     enter_with(1);
	     (void)veskuser_component_unschedule();
	     (void)finish();
	     pthread_exit(nullptr);
     }},
    // Everything handed back before main returns.
    {"main-returns-clean",
     [] {
	     enter_with(1);
	     void *cookie = veskuser_component_unschedule();
	     veskuser_component_kthread();
	     veskuser_component_kthread_release();
	     veskuser_component_schedule(cookie);
	     leave();
     }},
    {"none", [] {}},
};

}  // namespace

SITE void misuse_unschedule_twice()
{
	enter_with(0);
	void *cookie = veskuser_component_unschedule();
	(void)veskuser_component_unschedule();
	veskuser_component_schedule(cookie);
	leave();
}

int main(int argc, char **argv)
{
	for (const misuse &each : misuses)
		if (argc == 2 && std::strcmp(argv[1], each.name) == 0)
			chosen = &each;
	if (chosen == nullptr) {
		std::fprintf(stderr, "usage: misuse NAME (one of:");
		for (const misuse &each : misuses)
			std::fprintf(stderr, " %s", each.name);
		std::fprintf(stderr, ")\n");
		return 2;
	}
	vkref_set_fault_handler(count_fault);
	if (vkref_start(1) != 0)
		return 1;
	chosen->commit();
	return finish();
}
