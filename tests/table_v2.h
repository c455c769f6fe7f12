/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * A table version 2 that exists only here: it names the first reserved
 * slot, and the library calls it.  Forced into every file of a test-only
 * build of the library (and its test), to show how a version is added.
 */
#ifndef VESKUSER_TEST_TABLE_V2_H
#define VESKUSER_TEST_TABLE_V2_H
#define VESKUSER_SLOTS_NEXT(X) X(hyp__extra[0], 2, 1)
#define VESKUSER_LATEST 2
#endif
