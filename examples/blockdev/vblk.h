/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * vblk.h - a block device for kernel-side code, backed by a host file or a
 * host block device.
 *
 * The device serves kernel threads: code running inside the reference
 * kernel (vkref(3)).  It moves data in one of two ways, chosen at open:
 *
 *   workers == 0  the calling thread steps out of the kernel around the
 *                 host call and back in with its big-lock holds;
 *   workers > 0   the calling thread steps out and tries the transfer at
 *                 once without blocking (RWF_NOWAIT): data in the page
 *                 cache moves then and there.  What would block (EAGAIN,
 *                 or the rest of a short transfer) goes to one of that
 *                 many host threads, each with an lwp of its own, which
 *                 does the host I/O outside the kernel and completes the
 *                 request inside; the caller sleeps in the kernel until
 *                 then.  VBLK_DIRECT transfers, flushes, every request of
 *                 a device opened VBLK_ALWAYS_HAND_OVER, and every request
 *                 once the host has refused RWF_NOWAIT for its direction
 *                 (EOPNOTSUPP, EINVAL or ENOSYS, found out once) go to a
 *                 worker straight away.
 *
 * Errors: vblk_open and vblk_close return host errno values; the calls
 * made inside the kernel return the kernel's (<vesk/veskuser_errno.h>).
 *
 * Every call vblk makes into the kernel itself (inside?, the big lock,
 * sleep and wakeup, enter and exit) is in vblk_kernel.cpp, behind the few
 * functions vblk_int.h declares: moving vblk to another kernel means
 * rewriting that one file.
 */
#ifndef VBLK_H
#define VBLK_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VBLK_RDONLY 0x1        /* refuse writes and flushes */
#define VBLK_DIRECT 0x2        /* O_DIRECT: aligned transfers only */
#define VBLK_ALWAYS_HAND_OVER 0x4  /* with workers: no transfer at once */
#define VBLK_MAX_WORKERS 64

struct vblk;

/*
 * Open the regular file or block device at path; its size now is the
 * device's size.  Called outside the kernel; with workers, the kernel must
 * be running, since each worker takes an lwp as it starts.  Returns 0 and
 * sets *out, or a host error number with *out untouched and nothing left
 * open or running: EINVAL for a null argument, an unknown flag bit, workers
 * outside 0..VBLK_MAX_WORKERS, or a path that stat(2) says is neither a
 * regular file nor a block device (whatever the flags); the errno of
 * stat(2) or open(2) (or, for a block device, of the ioctl(2) that asks
 * its size); ENOMEM or EAGAIN when memory, a thread or an lwp could not be
 * had.
 */
int vblk_open(const char *path, int flags, int workers, struct vblk **out);

/* The size in bytes, fixed at open; -1 for a null dev. */
long long vblk_size(const struct vblk *dev);

/*
 * Transfer len bytes at byte offset off, or make the written data durable
 * (fdatasync(2)).  Called inside the kernel, with any number of big-lock
 * holds; each returns inside, with the holds it was called with.  Returns
 * 0 once all of it is done, or else, with no I/O done:
 *   VESK_EPERM   called outside the kernel;
 *   VESK_EINVAL  a null buf with len > 0; a range not wholly inside the
 *                device; with VBLK_DIRECT, a buffer address, length or
 *                offset that is not a multiple of the file's direct-I/O
 *                alignment (statx(2) STATX_DIOALIGN, else 512);
 *   VESK_EROFS   a write or flush on a device opened VBLK_RDONLY;
 * or, after I/O:
 *   VESK_EIO     the host gave less than asked and the retry made no
 *                progress (the file shrank under the device, say);
 *   the host error, as veskuser_component_errtrans() translates it.
 * A short transfer that makes progress is continued.  len == 0 does
 * nothing and returns 0.
 */
int vblk_read(struct vblk *dev, void *buf, size_t len, long long off);
int vblk_write(struct vblk *dev, const void *buf, size_t len, long long off);
int vblk_flush(struct vblk *dev);

/*
 * Asynchronous requests, for keeping several in flight.
 *
 * The submitter fills in op, buf, len, off, done and, if it wants, ctx;
 * the device reads them and writes only error, link and moved until done
 * runs.
 */
#define VBLK_OP_READ 0
#define VBLK_OP_WRITE 1
#define VBLK_OP_FLUSH 2

struct vblk_req {
	int op;                 /* VBLK_OP_READ, _WRITE or _FLUSH */
	void *buf;              /* read into, or written from (not changed) */
	size_t len;             /* bytes; ignored for a flush */
	long long off;          /* byte offset; ignored for a flush */
	void (*done)(struct vblk_req *req);  /* completion, see below */
	void *ctx;              /* the submitter's; the device never looks */
	int error;              /* set before done runs: as vblk_read returns */
	struct vblk_req *link;  /* the device's while in flight */
	size_t moved;           /* the device's: bytes transferred so far */
};

/*
 * Submit req.  Called inside the kernel, with any number of big-lock
 * holds, which it leaves as they were.  Returns 0 when the request is
 * accepted; or, with nothing done and done never called, one of the
 * errors above that come before any I/O (VESK_EINVAL also for a null req
 * or done, or an unknown op).
 *
 * Every accepted request completes exactly once: done(req) runs inside
 * the kernel with req->error set.  It must not sleep, block or call
 * vblk_close: it holds up the thread it runs on.
 *   - Without workers, and with workers for a request that completed at
 *     once (no worker took it: see the top), it runs on the submitting
 *     thread, with that thread's holds, before vblk_submit returns.
 *     Without workers, a done that submits again nests a level deeper
 *     each time; with workers, a request submitted from inside a done
 *     always goes to a worker, so nothing nests.
 *   - A request a worker took completes on that worker's host thread,
 *     its lwp current and no big-lock holds; done may take and drop
 *     holds, and must return inside with none.
 *   - Once done is called the device no longer touches *req: done may free
 *     it, or reuse it and submit it again (with workers, that is how a
 *     queue is kept full, and the request stays with the same worker
 *     unless others wait in the queue: they go first, and it joins them).
 * A thread that waits for done to run must check and sleep under the big
 * lock (vkref_sleep), and done must wake it under the big lock, or the
 * wakeup may come before the sleep and be lost.
 */
int vblk_submit(struct vblk *dev, struct vblk_req *req);

/*
 * Close.  Called outside the kernel, once nothing submits any more but
 * callbacks.  Waits until every submitted request has completed, those
 * that callbacks submit in the meantime included, stops the workers (each
 * releases its lwp) and closes its files.  Returns 0, or the errno of
 * the first close(2) that failed (EINVAL for a null dev); the device is
 * gone either way.
 */
int vblk_close(struct vblk *dev);

#ifdef __cplusplus
}
#endif

#endif /* VBLK_H */
