/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * host_faults.h - scripted host I/O for the tests.  host_faults.c defines
 * pread, pwrite, preadv2, pwritev2 and fdatasync (and their 64-bit names)
 * in the test program, in front of the C library's, so that a test decides what the
 * host's next calls return.
 */
#ifndef HOST_FAULTS_H
#define HOST_FAULTS_H

#ifdef __cplusplus
extern "C" {
#endif

enum host_action_kind {
	HOST_AT_MOST,  /* transfer at most `value` bytes */
	HOST_FAIL,     /* fail with errno `value` */
	HOST_NOTHING   /* return 0 and do nothing */
};
struct host_action {
	enum host_action_kind kind;
	long value;
};

#define HOST_SCRIPT_MAX 16

/*
 * From now on, count the calls, and let the next n of them do script[0],
 * script[1], ... in turn; the calls after that go through unchanged.
 * Returns 0, or -1 if n is out of 0..HOST_SCRIPT_MAX.
 */
int host_faults_arm(const struct host_action *script, int n);

/* Stop, and return the calls made since host_faults_arm. */
int host_faults_disarm(void);

/* Of the calls counted since host_faults_arm, those made from inside the
 * reference kernel, where no host call may block. */
int host_faults_inside(void);

/* Of the calls counted since host_faults_arm, those made with RWF_NOWAIT:
 * the device's transfers at once. */
int host_faults_at_once(void);

#ifdef __cplusplus
}
#endif

#endif /* HOST_FAULTS_H */
