/* SPDX-License-Identifier: BSD-2-Clause */
// call_sites.h - functions that stand as a component's call sites in a
// test that reads the sites back, from a report.
#ifndef CALL_SITES_H
#define CALL_SITES_H

// Named in the dynamic symbol table (the test program is linked with
// ENABLE_EXPORTS) and never cloned or inlined, so that each stays one site
// in one function.
#if defined(__clang__)
#define SITE extern "C" __attribute__((noinline))
#else
#define SITE extern "C" __attribute__((noipa))
#endif

// Keeps a site's frame: a component call in tail position would return to
// the site's caller, and be found there.
#define KEEP_FRAME() __asm__ volatile("" ::: "memory")

#endif
