// SPDX-License-Identifier: BSD-2-Clause
// The library's upcall table and its installer.

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>

#include <unistd.h>

#include "veskuser_int.h"

namespace {

// What the table holds until a kernel installs its own: a component call
// made too early stops with a message instead of jumping through null.
// The plain enter and leave do nothing, so that the middle entry point of
// a thread-context call can name the call.
[[noreturn]] void too_early(const char *message, size_t length)
{
	(void)!write(STDERR_FILENO, message, length);
	abort();
}

#define VESKUSER_TOO_EARLY(call)                                            \
	too_early("veskuser: " call " called before veskuser_init()\n",     \
		  sizeof "veskuser: " call " called before veskuser_init()\n" - \
		      1)

void early_schedule() {}
void early_unschedule() {}
void early_backend_unschedule(int, int *, void *)
{
	VESKUSER_TOO_EARLY("veskuser_component_unschedule");
}
void early_backend_schedule(int, void *)
{
	VESKUSER_TOO_EARLY("veskuser_component_schedule");
}
void early_lwproc_switch(struct lwp *)
{
	VESKUSER_TOO_EARLY("veskuser_component_switchlwp");
}
void early_lwproc_release()
{
	VESKUSER_TOO_EARLY("veskuser_component_kthread_release");
}
int early_lwproc_newlwp(pid_t)
{
	VESKUSER_TOO_EARLY("veskuser_component_kthread");
}
struct lwp *early_lwproc_curlwp()
{
	VESKUSER_TOO_EARLY("veskuser_component_curlwp");
}

#undef VESKUSER_TOO_EARLY

}  // namespace

extern "C" {

struct veskuser_hyperup veskuser__hyp = {
    .hyp_schedule = early_schedule,
    .hyp_unschedule = early_unschedule,
    .hyp_backend_unschedule = early_backend_unschedule,
    .hyp_backend_schedule = early_backend_schedule,
    .hyp_lwproc_switch = early_lwproc_switch,
    .hyp_lwproc_release = early_lwproc_release,
    .hyp_lwproc_rfork = nullptr,
    .hyp_lwproc_newlwp = early_lwproc_newlwp,
    .hyp_lwproc_curlwp = early_lwproc_curlwp,
    .hyp_syscall = nullptr,
    .hyp_lwpexit = nullptr,
    .hyp_execnotify = nullptr,
    .hyp_getpid = nullptr,
    .hyp__extra = {},
};

int veskuser_init(int version, const struct veskuser_hyperup *hyp)
{
	if (hyp == nullptr)
		return EFAULT;
	if (version < 1 || version > VESKUSER_LATEST)
		return ENOTSUP;

	// Only the slots the caller's version defines are read; later ones
	// stay null, whatever the caller's reserved block holds.
	struct veskuser_hyperup table = {};
#define VESKUSER_TAKE(slot, since, called)                       \
	if ((since) <= version) {                                \
		if ((called) && hyp->slot == nullptr)            \
			return EINVAL;                           \
		table.slot = hyp->slot;                          \
	}
	VESKUSER_SLOTS(VESKUSER_TAKE)
#undef VESKUSER_TAKE

	veskuser__profile_install(&table);
	veskuser__check_install(&table);
	veskuser__hyp = table;
	return 0;
}

}  // extern "C"
