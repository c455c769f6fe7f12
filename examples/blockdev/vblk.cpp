// SPDX-License-Identifier: BSD-2-Clause
// vblk.cpp - the device: open and close, the checks every request passes,
// the host transfer, the synchronous path and the transfer at once.
//
// A request is checked in full before anything is done for it, and host
// I/O only ever runs outside the kernel: on the caller, stepped out with
// its holds carried in the cookie, or on a worker.  Every call made inside
// the kernel returns inside, with the holds it came with.  On a device
// with workers the caller's own host call never blocks (RWF_NOWAIT); what
// would block goes to a worker, from req.moved on.

#include "vblk_int.h"

#include <vesk/veskuser_errno.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sched.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

// What thread-safety analysis checks under Clang: these run inside.
int vblk_read(struct vblk *, void *, size_t, long long) VESK_REQUIRES_KERNEL;
int vblk_write(struct vblk *, const void *, size_t, long long)
    VESK_REQUIRES_KERNEL;
int vblk_flush(struct vblk *) VESK_REQUIRES_KERNEL;
int vblk_submit(struct vblk *, struct vblk_req *) VESK_REQUIRES_KERNEL;

#ifndef RWF_NOWAIT  // Linux 4.14; older C libraries lack the name
#define RWF_NOWAIT 0x00000008
#endif

#ifndef STATX_DIOALIGN  // Linux 6.1; glibc 2.36's own headers lack it
#define STATX_DIOALIGN 0x00002000U
#endif

namespace {

constexpr std::size_t default_dio_align = 512;

// The direct-I/O alignments, or 0 where the host does not report them.
// They sit at fixed offsets of the kernel's struct statx, which headers
// older than Linux 6.1 do not name.
void dio_align(int fd, std::uint32_t *mem, std::uint32_t *off)
{
	struct statx stx;
	static_assert(sizeof stx >= 0xa0);
	*mem = *off = 0;
	if (statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &stx) != 0 ||
	    (stx.stx_mask & STATX_DIOALIGN) == 0)
		return;
	const char *base = reinterpret_cast<const char *>(&stx);
	std::memcpy(mem, base + 0x98, sizeof *mem);
	std::memcpy(off, base + 0x9c, sizeof *off);
}

// Size and alignment of the file open at dev.fds[0]: 0 or a host error
// number.
int describe(vblk &dev)
{
	const int fd = dev.fds[0];
	struct stat st;
	if (fstat(fd, &st) != 0)
		return errno;
	if (S_ISBLK(st.st_mode)) {
		std::uint64_t bytes = 0;
		if (ioctl(fd, BLKGETSIZE64, &bytes) != 0)
			return errno;
		dev.size = static_cast<long long>(bytes);
	} else if (S_ISREG(st.st_mode)) {
		dev.size = st.st_size;
	} else {
		return EINVAL;  // replaced since the stat
	}
	if (dev.flags & VBLK_DIRECT) {
		std::uint32_t mem, off;
		dio_align(fd, &mem, &off);
		dev.mem_align = mem != 0 ? mem : default_dio_align;
		dev.io_align = off != 0 ? off : default_dio_align;
	}
	return 0;
}

// Another open file of the file open at fd, with its own reference count.
// Through /proc, which names that file whatever has become of its path;
// without /proc, a dup, which shares the count.  -1 and errno on error.
int reopen(int fd, int oflags)
{
	char name[32];
	std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
	int nfd;
	do
		nfd = open(name, oflags);
	while (nfd < 0 && errno == EINTR);
	if (nfd < 0 && errno == ENOENT)
		nfd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
	return nfd;
}

int close_all(vblk &dev)
{
	int e = 0;
	for (int i = 0; i < dev.nfds; i++)
		if (close(dev.fds[i]) != 0 && e == 0)
			e = errno;
	return e;
}

int check(const vblk *dev, const vblk_req &r)
{
	if (dev == nullptr)
		return VESK_EINVAL;
	// Out there the holds would not come back, nor a sleeper wake.
	if (!vblk_detail::kernel_inside())
		return VESK_EPERM;
	switch (r.op) {
	case VBLK_OP_FLUSH:
		return dev->flags & VBLK_RDONLY ? VESK_EROFS : 0;
	case VBLK_OP_WRITE:
		if (dev->flags & VBLK_RDONLY)
			return VESK_EROFS;
		break;
	case VBLK_OP_READ:
		break;
	default:
		return VESK_EINVAL;
	}
	if (r.buf == nullptr && r.len > 0)
		return VESK_EINVAL;
	// In this order nothing overflows: size >= 0.
	if (r.off < 0 || r.len > static_cast<unsigned long long>(dev->size) ||
	    r.off > dev->size - static_cast<long long>(r.len))
		return VESK_EINVAL;
	if (reinterpret_cast<std::uintptr_t>(r.buf) % dev->mem_align != 0 ||
	    r.len % dev->io_align != 0 ||
	    static_cast<unsigned long long>(r.off) % dev->io_align != 0)
		return VESK_EINVAL;
	return 0;
}

// Done is running on this thread, called by the device: 1 or more.
thread_local int completing;

// The open file of this host CPU: the threads that use it seldom run at
// once.
int fd_here(const vblk &dev)
{
	const int cpu = sched_getcpu();
	return dev.fds[cpu >= 0 ? cpu % dev.nfds : 0];
}

// The synchronous path: the host call may block, so the CPU and the big
// lock go to others meanwhile.
int host_io_stepped_out(const vblk &dev, vblk_req &r) VESK_REQUIRES_KERNEL
{
	vesk::unscheduled out;
	return vblk_detail::host_io(dev, fd_here(dev), r);
}

// May a checked request on a device with workers be tried at once?
bool at_once_allowed(const vblk &dev, const vblk_req &r)
{
	// Relaxed: a stale false costs one more refused try.
	return r.op != VBLK_OP_FLUSH && completing == 0 &&
	       (dev.flags & (VBLK_DIRECT | VBLK_ALWAYS_HAND_OVER)) == 0 &&
	       !dev.at_once_refused[r.op].load(std::memory_order_relaxed);
}

// The transfer at once, stepped out, without blocking: true with *e set
// once the request is over, done or failed; false, with r.moved set to
// what moved, for a worker to do the rest.
bool at_once(vblk &dev, vblk_req &r, int *e) VESK_REQUIRES_KERNEL
{
	vesk::unscheduled out;
	const int fd = fd_here(dev);
	for (;;) {
		const std::size_t left = r.len - r.moved;
		iovec v{static_cast<char *>(r.buf) + r.moved, left};
		const long long off = r.off + static_cast<long long>(r.moved);
		const ssize_t n = r.op == VBLK_OP_READ
				      ? preadv2(fd, &v, 1, off, RWF_NOWAIT)
				      : pwritev2(fd, &v, 1, off, RWF_NOWAIT);
		if (n > 0) {
			r.moved += static_cast<std::size_t>(n);
			*e = 0;
			return r.moved == r.len;  // short: the rest would block
		}
		if (n == 0) {
			*e = VESK_EIO;  // no progress: the file ends early
			return true;
		}
		switch (errno) {
		case EINTR:
			continue;
		case EAGAIN:
			return false;
		case EOPNOTSUPP:  // this file system
		case EINVAL:      // a kernel without the flag
		case ENOSYS:      // or without the call
			dev.at_once_refused[r.op].store(true, std::memory_order_relaxed);
			return false;
		default:
			*e = vesk::errtrans(errno);
			return true;
		}
	}
}

// Completion of a request whose submitter sleeps on it: ctx is its flag.
// Under the big lock, as the submitter checks it.
void wake_submitter(vblk_req *r)
{
	vblk_detail::kernel_lock();
	*static_cast<bool *>(r->ctx) = true;
	vblk_detail::kernel_wakeup(r);
	vblk_detail::kernel_unlock();
}

int run(vblk *dev, vblk_req &r) VESK_REQUIRES_KERNEL
{
	if (const int e = check(dev, r))
		return e;
	if (r.len == 0 && r.op != VBLK_OP_FLUSH)
		return 0;
	if (dev->workers == nullptr)
		return host_io_stepped_out(*dev, r);
	if (int e; at_once_allowed(*dev, r) && at_once(*dev, r, &e))
		return e;
	bool done = false;
	r.done = wake_submitter;
	r.ctx = &done;
	vblk_detail::queue(*dev->workers, r);
	// Checked and slept on under the big lock, as wake_submitter sets and
	// wakes under it, so that no wakeup falls in between.  One more hold
	// does for any the caller has, none included: the sleep lets them all
	// go and takes them all back.
	vblk_detail::kernel_lock();
	while (!done)
		vblk_detail::kernel_sleep(&r);
	vblk_detail::kernel_unlock();
	return r.error;
}

}  // namespace

namespace vblk_detail {

int host_io(const vblk &dev, int fd, vblk_req &r)
{
	if (r.op == VBLK_OP_FLUSH) {
		// Always through the same open file: each flush then reports
		// every write-back error since the one before.
		while (fdatasync(dev.fds[0]) != 0)
			if (errno != EINTR)
				return vesk::errtrans(errno);
		return 0;
	}
	char *p = static_cast<char *>(r.buf) + r.moved;
	std::size_t left = r.len - r.moved;
	long long off = r.off + static_cast<long long>(r.moved);
	while (left > 0) {
		const ssize_t n = r.op == VBLK_OP_READ ? pread(fd, p, left, off)
						       : pwrite(fd, p, left, off);
		if (n > 0) {  // short: go on from where it stopped
			p += n;
			left -= static_cast<std::size_t>(n);
			off += n;
		} else if (n == 0) {
			return VESK_EIO;  // no progress: the file ends early
		} else if (errno != EINTR) {
			return vesk::errtrans(errno);
		}
	}
	return 0;
}

void complete(vblk_req &r)
{
	completing++;
	r.done(&r);
	completing--;
}

}  // namespace vblk_detail

extern "C" {

int vblk_open(const char *path, int flags, int workers, struct vblk **out)
{
	if (path == nullptr || out == nullptr ||
	    (flags & ~(VBLK_RDONLY | VBLK_DIRECT | VBLK_ALWAYS_HAND_OVER)) != 0 ||
	    workers < 0 || workers > VBLK_MAX_WORKERS)
		return EINVAL;
	// Look first: opening a directory read-only would succeed, and a FIFO
	// would block.
	struct stat st;
	if (stat(path, &st) != 0)
		return errno;
	if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
		return EINVAL;
	auto *dev = new (std::nothrow) vblk;
	if (dev == nullptr)
		return ENOMEM;
	dev->flags = flags;
	const int oflags = O_CLOEXEC |
			   (flags & VBLK_RDONLY ? O_RDONLY : O_RDWR) |
			   (flags & VBLK_DIRECT ? O_DIRECT : 0);
	int fd;
	do
		fd = open(path, oflags);
	while (fd < 0 && errno == EINTR);
	int e = fd < 0 ? errno : 0;
	if (e == 0) {
		dev->fds[dev->nfds++] = fd;
		e = describe(*dev);
	}
	const long cpus = sysconf(_SC_NPROCESSORS_CONF);
	const int want = workers > 0 ? workers
			 : static_cast<int>(cpus < 1 ? 1
					    : cpus < VBLK_MAX_WORKERS ? cpus
					    : VBLK_MAX_WORKERS);
	while (e == 0 && dev->nfds < want) {
		fd = reopen(dev->fds[0], oflags);
		if (fd < 0)
			e = errno;
		else
			dev->fds[dev->nfds++] = fd;
	}
	// The device's reads are a kernel's, which reads ahead as it sees
	// fit: the host's read-ahead would only fetch what nobody asked for.
	for (int i = 0; e == 0 && i < dev->nfds; i++)
		(void)posix_fadvise(dev->fds[i], 0, 0, POSIX_FADV_RANDOM);
	if (e == 0 && workers > 0)
		e = vblk_detail::start_pool(*dev, workers, &dev->workers);
	if (e != 0) {
		close_all(*dev);
		delete dev;
		return e;
	}
	*out = dev;
	return 0;
}

long long vblk_size(const struct vblk *dev)
{
	return dev != nullptr ? dev->size : -1;
}

int vblk_read(struct vblk *dev, void *buf, size_t len, long long off)
{
	vblk_req r{VBLK_OP_READ, buf, len, off, nullptr, nullptr, 0, nullptr, 0};
	return run(dev, r);
}

int vblk_write(struct vblk *dev, const void *buf, size_t len, long long off)
{
	vblk_req r{VBLK_OP_WRITE, const_cast<void *>(buf), len, off,
		   nullptr, nullptr, 0, nullptr, 0};
	return run(dev, r);
}

int vblk_flush(struct vblk *dev)
{
	vblk_req r{VBLK_OP_FLUSH, nullptr, 0, 0, nullptr, nullptr, 0, nullptr, 0};
	return run(dev, r);
}

int vblk_submit(struct vblk *dev, struct vblk_req *req)
{
	if (req == nullptr || req->done == nullptr)
		return VESK_EINVAL;
	if (const int e = check(dev, *req))
		return e;
	req->moved = 0;
	if (dev->workers == nullptr) {
		req->error = host_io_stepped_out(*dev, *req);
	} else if (int e = 0; at_once_allowed(*dev, *req) &&
				(req->len == 0 || at_once(*dev, *req, &e))) {
		req->error = e;
	} else {
		vblk_detail::queue(*dev->workers, *req);
		return 0;
	}
	vblk_detail::complete(*req);
	return 0;
}

int vblk_close(struct vblk *dev)
{
	if (dev == nullptr)
		return EINVAL;
	if (dev->workers != nullptr)
		vblk_detail::stop_pool(dev->workers);
	// Not retried on EINTR: on Linux the descriptor is gone either way.
	const int e = close_all(*dev);
	delete dev;
	return e;
}

}  // extern "C"
