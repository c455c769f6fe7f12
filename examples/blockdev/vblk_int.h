/* SPDX-License-Identifier: BSD-2-Clause */
// vblk_int.h - what the device (vblk.cpp), its workers (vblk_workers.cpp)
// and its way into the kernel (vblk_kernel.cpp) share.  Private to the
// component.
#ifndef VBLK_INT_H
#define VBLK_INT_H

#include <atomic>
#include <cstddef>

#include <vesk/veskuser_component.hpp>

#include "vblk.h"

namespace vblk_detail {
struct pool;
}

// Fixed at open, so that any thread reads it without a lock; but for
// at_once_refused, which only ever goes from false to true.
struct vblk {
	// Open files of the one file: one per worker, or one per host CPU on
	// the synchronous path.  A shared one would be a reference count that
	// every pread on every CPU writes.
	int fds[VBLK_MAX_WORKERS];
	int nfds = 0;
	int flags = 0;
	long long size = 0;
	std::size_t mem_align = 1;  // VBLK_DIRECT: of the buffer address
	std::size_t io_align = 1;   // VBLK_DIRECT: of offset and length
	vblk_detail::pool *workers = nullptr;  // null: the synchronous path
	// With workers: the host refused RWF_NOWAIT for reads ([0]) or
	// writes ([1]), so each such request is handed over.
	std::atomic<bool> at_once_refused[2] = {false, false};
};

namespace vblk_detail {

// The kernel, as vblk uses it (vblk_kernel.cpp, the one file that names
// the kernel's own calls).
bool kernel_inside();  // is the calling thread inside?
void kernel_lock();    // one more hold of the big lock
void kernel_unlock();
// Under the big lock, which it lets go meanwhile and takes back: sleep on
// chan until woken.  May return early, so the caller looks again.
void kernel_sleep(const void *chan) VESK_REQUIRES_KERNEL;
void kernel_wakeup(const void *chan);  // every sleeper on chan, under the lock
// A host thread with an lwp of its own goes in, and comes out with no holds.
void kernel_enter() VESK_TSA_(acquire_capability(::vesk::kernel));
void kernel_exit() VESK_TSA_(release_capability(::vesk::kernel));

// The rest of a checked request's transfer (from req.moved on) through fd,
// one of dev.fds, on the host: 0 or a kernel error number.
int host_io(const vblk &dev, int fd, vblk_req &req) VESK_EXCLUDES_KERNEL;

// Run req's done on this thread, which the device's code calls on: while
// it runs, a submit from this thread is handed to a worker.
void complete(vblk_req &req) VESK_REQUIRES_KERNEL;

// Start n workers and wait until each has its lwp: 0, or a host error
// number with none left running.
int start_pool(const vblk &dev, int n, pool **out) VESK_EXCLUDES_KERNEL;

// Hand a checked request to an idle worker, or queue it for a busy one.
void queue(pool &p, vblk_req &req) VESK_REQUIRES_KERNEL;

// Wait until every request has completed, then stop the workers and free
// the pool.
void stop_pool(pool *p) VESK_EXCLUDES_KERNEL;

}  // namespace vblk_detail

#endif  // VBLK_INT_H
