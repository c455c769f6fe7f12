/* SPDX-License-Identifier: BSD-2-Clause */
/* host_faults.c - the host calls the device makes, as the test scripts
 * them.  Unarmed, every call goes straight to the C library's.  The
 * vector calls (preadv2, pwritev2) count in the same script as pread and
 * pwrite, so that a script plays out the same on either route. */
#define _GNU_SOURCE
/* The C library's fortified inline forms of the calls defined here (as
 * the hardening flags' _FORTIFY_SOURCE brings them) would clash with
 * these definitions. */
#undef _FORTIFY_SOURCE
#include "host_faults.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <vesk/vkref.h>

#ifndef RWF_NOWAIT
#define RWF_NOWAIT 0x00000008
#endif

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct host_action script[HOST_SCRIPT_MAX];
static int script_len, script_next, calls, calls_inside, calls_at_once, armed;

int host_faults_arm(const struct host_action *s, int n)
{
	if (n < 0 || n > HOST_SCRIPT_MAX)
		return -1;
	pthread_mutex_lock(&lock);
	if (n > 0)
		memcpy(script, s, (size_t)n * sizeof *s);
	script_len = n;
	script_next = 0;
	calls = 0;
	calls_inside = 0;
	calls_at_once = 0;
	armed = 1;
	pthread_mutex_unlock(&lock);
	return 0;
}

int host_faults_disarm(void)
{
	pthread_mutex_lock(&lock);
	const int n = calls;
	armed = 0;
	script_len = 0;
	pthread_mutex_unlock(&lock);
	return n;
}

int host_faults_inside(void)
{
	pthread_mutex_lock(&lock);
	const int n = calls_inside;
	pthread_mutex_unlock(&lock);
	return n;
}

int host_faults_at_once(void)
{
	pthread_mutex_lock(&lock);
	const int n = calls_at_once;
	pthread_mutex_unlock(&lock);
	return n;
}

/* What this call does: 1 with *act set if the script says, else 0. */
static int next_action(struct host_action *act, int at_once)
{
	int scripted = 0;
	pthread_mutex_lock(&lock);
	if (armed) {
		calls++;
		calls_inside += vkref_inside();
		calls_at_once += at_once;
		if (script_next < script_len) {
			*act = script[script_next++];
			scripted = 1;
		}
	}
	pthread_mutex_unlock(&lock);
	return scripted;
}

/* The next definition of name after this program's, the C library's or a
 * sanitizer's in front of it, into the function pointer fn: ISO C has no
 * cast from dlsym's object pointer. */
#define LOOK_UP(fn, name)                                   \
	do {                                                \
		void *sym_ = dlsym(RTLD_NEXT, name);        \
		memcpy(&(fn), &sym_, sizeof(fn));           \
	} while (0)

/* 1 with *result set if the script decides the call's result; else 0,
 * with *len cut to what the script lets through.  at_once: the call was
 * made with RWF_NOWAIT. */
static int scripted_as(size_t *len, ssize_t *result, int at_once)
{
	struct host_action act;
	if (!next_action(&act, at_once))
		return 0;
	if (act.kind == HOST_FAIL) {
		errno = (int)act.value;
		*result = -1;
		return 1;
	}
	if (act.kind == HOST_NOTHING) {
		*result = 0;
		return 1;
	}
	if (*len > (size_t)act.value)
		*len = (size_t)act.value;
	return 0;
}

static int scripted(size_t *len, ssize_t *result)
{
	return scripted_as(len, result, 0);
}

/* The same for a vector: the entries that the script lets through copied
 * to cut (room for *n), the last one cut short, and *n their count. */
static int scripted_vector(const struct iovec *iov, int *n, struct iovec *cut,
			   int flags, ssize_t *result)
{
	size_t len = 0;
	for (int i = 0; i < *n; i++)
		len += iov[i].iov_len;
	if (scripted_as(&len, result, (flags & RWF_NOWAIT) != 0))
		return 1;
	int k = 0;
	for (; k < *n && len > 0; k++) {
		cut[k] = iov[k];
		if (cut[k].iov_len > len)
			cut[k].iov_len = len;
		len -= cut[k].iov_len;
	}
	*n = k;
	return 0;
}

/* Longer vectors than the device makes go through unscripted. */
#define VECTOR_MAX 8

ssize_t pread64(int fd, void *buf, size_t len, off64_t off)
{
	ssize_t (*fn)(int, void *, size_t, off64_t);
	ssize_t result;
	if (scripted(&len, &result))
		return result;
	LOOK_UP(fn, "pread64");
	return fn(fd, buf, len, off);
}

ssize_t pwrite64(int fd, const void *buf, size_t len, off64_t off)
{
	ssize_t (*fn)(int, const void *, size_t, off64_t);
	ssize_t result;
	if (scripted(&len, &result))
		return result;
	LOOK_UP(fn, "pwrite64");
	return fn(fd, buf, len, off);
}

/* With _FILE_OFFSET_BITS=64 the C library's headers already make pread
 * and the others of each pair the 64-bit names, which are defined above;
 * defining them again would define those twice. */
#if !defined(_FILE_OFFSET_BITS) || _FILE_OFFSET_BITS != 64
ssize_t pread(int fd, void *buf, size_t len, off_t off)
{
	return pread64(fd, buf, len, off);
}

ssize_t pwrite(int fd, const void *buf, size_t len, off_t off)
{
	return pwrite64(fd, buf, len, off);
}
#endif

int fdatasync(int fd)
{
	int (*fn)(int);
	size_t len = 0;
	ssize_t result;
	if (scripted(&len, &result))
		return (int)result;
	LOOK_UP(fn, "fdatasync");
	return fn(fd);
}

ssize_t preadv64v2(int fd, const struct iovec *iov, int n, off64_t off, int flags)
{
	ssize_t (*fn)(int, const struct iovec *, int, off64_t, int);
	struct iovec cut[VECTOR_MAX];
	ssize_t result;
	LOOK_UP(fn, "preadv64v2");
	if (n < 0 || n > VECTOR_MAX)
		return fn(fd, iov, n, off, flags);
	if (scripted_vector(iov, &n, cut, flags, &result))
		return result;
	return fn(fd, cut, n, off, flags);
}

ssize_t pwritev64v2(int fd, const struct iovec *iov, int n, off64_t off, int flags)
{
	ssize_t (*fn)(int, const struct iovec *, int, off64_t, int);
	struct iovec cut[VECTOR_MAX];
	ssize_t result;
	LOOK_UP(fn, "pwritev64v2");
	if (n < 0 || n > VECTOR_MAX)
		return fn(fd, iov, n, off, flags);
	if (scripted_vector(iov, &n, cut, flags, &result))
		return result;
	return fn(fd, cut, n, off, flags);
}

#if !defined(_FILE_OFFSET_BITS) || _FILE_OFFSET_BITS != 64
ssize_t preadv2(int fd, const struct iovec *iov, int n, off_t off, int flags)
{
	return preadv64v2(fd, iov, n, off, flags);
}

ssize_t pwritev2(int fd, const struct iovec *iov, int n, off_t off, int flags)
{
	return pwritev64v2(fd, iov, n, off, flags);
}
#endif
