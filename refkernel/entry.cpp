// SPDX-License-Identifier: BSD-2-Clause
// entry.cpp - the kernel's entry points, and kernel-side code's own way in
// and out.
//
// Every entry point acts on the calling thread, leaves errno as it found
// it, and reports a misuse rather than act on it: the refused operation is
// not done, and the thread stays where it was.

#include "vkref_int.h"

#include <vesk/veskuser_errno.h>

namespace vkref {

constinit thread_local thread_state self
    __attribute__((tls_model("initial-exec"))) = {};

namespace {

bool enter(const char *entry)
{
	if (self.inside) {
		fault(entry, "entered while already inside the kernel");
		return false;
	}
	if (!take_cpu()) {
		fault(entry, "the kernel is not running");
		return false;
	}
	self.inside = true;
	if (!self.watched)
		watch_exit();
	return true;
}

void leave(const char *entry)
{
	if (!check_inside(entry))
		return;
	if (self.lock_depth > 0)
		fault(entry, "left the kernel holding %d lock(s); dropped",
		      self.lock_depth);
	drop_locks();
	self.inside = false;
	leave_cpu();  // kept as for a step out, unless one waits for it
	stall_left();
}

void hyp_schedule()
{
	const errno_keeper keep;
	if (enter("hyp_schedule"))
		stall_entered();
	else
		self.refused_enters++;
}

void hyp_unschedule()
{
	const errno_keeper keep;
	// The leave that pairs with a refused enter: the thread stays where
	// it was, inside its outer context or outside.
	if (self.refused_enters > 0) {
		self.refused_enters--;
		return;
	}
	leave("hyp_unschedule");
}

void hyp_backend_unschedule(int, int *nlocks, void *)
{
	const errno_keeper keep;
	static const char entry[] = "hyp_backend_unschedule";
	if (nlocks == nullptr) {
		fault(entry, "null lock count pointer");
		return;
	}
	*nlocks = 0;  // always written, even when refused
	if (!check_inside(entry))
		return;
	*nlocks = drop_locks();
	self.inside = false;
	step_out_cpu();
}

void hyp_backend_schedule(int nlocks, void *)
{
	const errno_keeper keep;
	static const char entry[] = "hyp_backend_schedule";
	if (nlocks < 0 || nlocks > VKREF_MAX_LOCKS) {
		fault(entry, "%s lock count %d; entering with none",
		      nlocks < 0 ? "negative" : "absurd", nlocks);
		nlocks = 0;
	}
	if (enter(entry))
		retake_locks(nlocks);
}

void hyp_lwproc_switch(struct lwp *l)
{
	const errno_keeper keep;
	static const char entry[] = "hyp_lwproc_switch";
	if (!check_inside(entry))
		return;
	switch (lwp_switch(l)) {
	case switch_result::done:
		break;
	case switch_result::not_alive:
		fault(entry, "lwp %p is not alive: released, or owned by no "
		      "process", static_cast<void *>(l));
		break;
	case switch_result::current_elsewhere:
		fault(entry, "lwp %p is current on another thread",
		      static_cast<void *>(l));
		break;
	}
}

void hyp_lwproc_release()
{
	const errno_keeper keep;
	static const char entry[] = "hyp_lwproc_release";
	if (!check_inside(entry))
		return;
	if (self.cur == nullptr)
		fault(entry, "no current lwp to release");
	else
		lwp_release_current();
}

int hyp_lwproc_newlwp(pid_t pid)
{
	const errno_keeper keep;
	if (!check_inside("hyp_lwproc_newlwp"))
		return VESK_EINVAL;
	return lwp_create(pid);
}

struct lwp *hyp_lwproc_curlwp()
{
	const errno_keeper keep;
	check_inside("hyp_lwproc_curlwp");
	return self.cur;
}

// The slots the component module does not call.
int hyp_lwproc_rfork(void *, int, const char *) { return VESK_ENOTSUP; }
int hyp_syscall(int, void *, long *) { return VESK_ENOTSUP; }
void hyp_lwpexit() {}
void hyp_execnotify(const char *) {}
pid_t hyp_getpid() { return self.cur != nullptr ? lwp_pid(self.cur) : 0; }

// For calling in directly, and the one installed but for this slot.
constexpr struct veskuser_hyperup table = {
    .hyp_schedule = hyp_schedule,
    .hyp_unschedule = hyp_unschedule,
    .hyp_backend_unschedule = hyp_backend_unschedule,
    .hyp_backend_schedule = hyp_backend_schedule,
    .hyp_lwproc_switch = hyp_lwproc_switch,
    .hyp_lwproc_release = hyp_lwproc_release,
    .hyp_lwproc_rfork = hyp_lwproc_rfork,
    .hyp_lwproc_newlwp = hyp_lwproc_newlwp,
    .hyp_lwproc_curlwp = hyp_lwproc_curlwp,
    .hyp_syscall = hyp_syscall,
    .hyp_lwpexit = hyp_lwpexit,
    .hyp_execnotify = hyp_execnotify,
    .hyp_getpid = hyp_getpid,
    .hyp__extra = {},
};

// The table veskuser_init installs: the same, but that
// veskuser_component_schedule reaches its slot by a tail call and leaves no
// frame to be named by, so the slot keeps a frame of its own, which only a
// component call enters.
constexpr struct veskuser_hyperup to_install = [] {
	struct veskuser_hyperup t = table;
	t.hyp_backend_schedule = installed_backend_schedule;
	return t;
}();

}  // namespace

void installed_backend_schedule(int nlocks, void *interlock)
{
	hyp_backend_schedule(nlocks, interlock);
	__asm__ volatile("" ::: "memory");  // no tail call: the frame stays
}

// A thread inside keeps the kernel running: stop refuses while it is.
bool check_inside(const char *entry)
{
	if (self.inside)
		return true;
	if (!kernel_running())
		fault(entry, "the kernel is not running");
	else
		fault(entry, "called outside the kernel's scheduling context");
	return false;
}

const struct veskuser_hyperup &entry_points()
{
	return to_install;
}

}  // namespace vkref

using vkref::self;

extern "C" {

void vkref_enter(void)
{
	const vkref::errno_keeper keep;
	if (vkref::enter("vkref_enter"))
		vkref::stall_entered();
}

void vkref_exit(void)
{
	const vkref::errno_keeper keep;
	vkref::leave("vkref_exit");
}

int vkref_inside(void)
{
	return self.inside ? 1 : 0;
}

const struct veskuser_hyperup *vkref_hyperup(void)
{
	return &vkref::table;
}

}  // extern "C"
