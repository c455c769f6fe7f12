// SPDX-License-Identifier: BSD-2-Clause
// The upcall record is ABI shared with the kernel: a slot moved, retyped or
// added outside the reserved block must fail the build, not a test run.

#include <vesk/veskuser.h>

#include <cstddef>
#include <type_traits>

namespace {

using hyperup = struct veskuser_hyperup;
constexpr std::size_t slot_size = sizeof(void *);

#define SLOT(member, index, type)                                       \
	static_assert(offsetof(hyperup, member) == (index) * slot_size,	\
		      #member " moved");                                \
	static_assert(std::is_same_v<decltype(hyperup::member), type>, \
		      #member " retyped")

SLOT(hyp_schedule, 0, void (*)(void));
SLOT(hyp_unschedule, 1, void (*)(void));
SLOT(hyp_backend_unschedule, 2, void (*)(int, int *, void *));
SLOT(hyp_backend_schedule, 3, void (*)(int, void *));
SLOT(hyp_lwproc_switch, 4, void (*)(struct lwp *));
SLOT(hyp_lwproc_release, 5, void (*)(void));
SLOT(hyp_lwproc_rfork, 6, int (*)(void *, int, const char *));
SLOT(hyp_lwproc_newlwp, 7, int (*)(pid_t));
SLOT(hyp_lwproc_curlwp, 8, struct lwp *(*)(void));
SLOT(hyp_syscall, 9, int (*)(int, void *, long *));
SLOT(hyp_lwpexit, 10, void (*)(void));
SLOT(hyp_execnotify, 11, void (*)(const char *));
SLOT(hyp_getpid, 12, pid_t (*)(void));
SLOT(hyp__extra, 13, void *[8]);

#undef SLOT

static_assert(sizeof(hyperup) == 21 * slot_size, "record is not 21 slots");
static_assert(sizeof(void (*)(void)) == slot_size, "function pointers differ");
static_assert(sizeof(pid_t) == 4 && std::is_signed_v<pid_t>,
	      "pid_t is not a 32-bit signed integer");
static_assert(VESKUSER_VERSION == 1, "table version moved");

}  // namespace
