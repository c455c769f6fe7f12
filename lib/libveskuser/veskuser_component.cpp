// SPDX-License-Identifier: BSD-2-Clause
// The component interface: thin, stateless wrappers over the upcall table.
// Every call reads its slot from veskuser__hyp at the moment of the call.

#include <vesk/veskuser_component.h>

#include <cstdint>

#include "veskuser_int.h"

extern "C" {

// The lock count travels in the cookie's own value, so the hand-off needs
// no storage: int -> intptr_t (sign-extending) -> pointer, and back,
// keeping the low 32 bits.
void *veskuser_component_unschedule(void)
{
	int nlocks;  // always written by the kernel

	veskkern_unsched(&nlocks, nullptr);
	return reinterpret_cast<void *>(static_cast<std::intptr_t>(nlocks));
}

void veskuser_component_schedule(void *cookie)
{
	const int nlocks =
	    static_cast<int>(reinterpret_cast<std::intptr_t>(cookie));

	veskkern_sched(nlocks, nullptr);
}

int veskuser_component_errtrans(int hosterr)
{
	return veskuser__errtrans(hosterr);
}

// Each thread-context operation is framed by the plain enter/leave pair:
// no lock count is carried.

void veskuser_component_kthread(void)
{
	veskuser__hyp.hyp_schedule();
	(void)veskuser__hyp.hyp_lwproc_newlwp(0);  // not reported, by design
	veskuser__hyp.hyp_unschedule();
}

struct lwp *veskuser_component_curlwp(void)
{
	veskuser__hyp.hyp_schedule();
	struct lwp *const l = veskuser__hyp.hyp_lwproc_curlwp();
	veskuser__hyp.hyp_unschedule();
	return l;
}

void veskuser_component_switchlwp(struct lwp *l)
{
	veskuser__hyp.hyp_schedule();
	veskuser__hyp.hyp_lwproc_switch(l);
	veskuser__hyp.hyp_unschedule();
}

void veskuser_component_kthread_release(void)
{
	veskuser__hyp.hyp_schedule();
	veskuser__hyp.hyp_lwproc_release();
	veskuser__hyp.hyp_unschedule();
}

}  // extern "C"
