/* SPDX-License-Identifier: BSD-2-Clause */
/* What both test programs do around their own checks. */
#ifndef HARNESS_H
#define HARNESS_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Starts the reference kernel and opens the program's own file, for the
 * component to read ("\177ELF" at 0); returns its descriptor.  With the
 * argument "misuse" it hands back a cookie it never had, and checked mode
 * must stop it there.
 */
int harness_start(int argc, char **argv);
/* Records a failed check; any thread. */
void check(int ok, const char *what);
/* The kernel saw no fault and stops: prints the verdict, returns the status. */
int harness_end(int fd);

#ifdef __cplusplus
}
#endif

#endif
