/* host_faults.c - the host calls the device makes, as the test scripts
 * them.  Unarmed, every call goes straight to the C library's. */
#define _GNU_SOURCE
#include "host_faults.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <vesk/vkref.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct host_action script[HOST_SCRIPT_MAX];
static int script_len, script_next, calls, calls_inside, armed;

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

/* What this call does: 1 with *act set if the script says, else 0. */
static int next_action(struct host_action *act)
{
	int scripted = 0;
	pthread_mutex_lock(&lock);
	if (armed) {
		calls++;
		calls_inside += vkref_inside();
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
 * with *len cut to what the script lets through. */
static int scripted(size_t *len, ssize_t *result)
{
	struct host_action act;
	if (!next_action(&act))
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

ssize_t pread(int fd, void *buf, size_t len, off_t off)
{
	return pread64(fd, buf, len, off);
}

ssize_t pwrite(int fd, const void *buf, size_t len, off_t off)
{
	return pwrite64(fd, buf, len, off);
}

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
