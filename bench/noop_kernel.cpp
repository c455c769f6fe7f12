// SPDX-License-Identifier: BSD-2-Clause
// Kernel entry points that do nothing, in a file of their own so that the
// compiler cannot see through the calls it measures.
#include "noop_kernel.h"

namespace {

struct lwp *const the_lwp = reinterpret_cast<struct lwp *>(std::uintptr_t{0x1000});

void noop() {}
void backend_unschedule(int, int *nlocks, void *) { *nlocks = 1; }
void backend_schedule(int, void *) {}
void lwproc_switch(struct lwp *) {}
int lwproc_newlwp(pid_t) { return 0; }
struct lwp *lwproc_curlwp() { return the_lwp; }

}  // namespace

struct veskuser_hyperup noop_table = {
    .hyp_schedule = noop,
    .hyp_unschedule = noop,
    .hyp_backend_unschedule = backend_unschedule,
    .hyp_backend_schedule = backend_schedule,
    .hyp_lwproc_switch = lwproc_switch,
    .hyp_lwproc_release = noop,
    .hyp_lwproc_rfork = nullptr,
    .hyp_lwproc_newlwp = lwproc_newlwp,
    .hyp_lwproc_curlwp = lwproc_curlwp,
    .hyp_syscall = nullptr,
    .hyp_lwpexit = nullptr,
    .hyp_execnotify = nullptr,
    .hyp_getpid = nullptr,
    .hyp__extra = {},
};

const struct veskuser_hyperup *direct_table = &noop_table;
