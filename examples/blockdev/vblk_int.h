// vblk_int.h - what the device (vblk.cpp) and its workers (vblk_workers.cpp)
// share.  Private to the component.
#ifndef VBLK_INT_H
#define VBLK_INT_H

#include <cstddef>

#include <vesk/veskuser_component.hpp>

#include "vblk.h"

namespace vblk_detail {
struct pool;
}

// Fixed at open, so that any thread reads it without a lock.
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
};

namespace vblk_detail {

// The whole transfer of a checked request through fd, one of dev.fds, on
// the host: 0 or a kernel error number.
int host_io(const vblk &dev, int fd, vblk_req &req) VESK_EXCLUDES_KERNEL;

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
