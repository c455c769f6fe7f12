/* SPDX-License-Identifier: BSD-2-Clause */
// probes.h - the kernel's USDT probes, provider "vkref".  Each is a no-op
// instruction until a tracer attaches; without <sys/sdt.h> there are none.
#ifndef VKREF_PROBES_H
#define VKREF_PROBES_H

#if defined(VESKUSER_HAVE_SDT)
#include <sys/sdt.h>
#define VKREF_PROBE1(name, a) DTRACE_PROBE1(vkref, name, a)
#define VKREF_PROBE2(name, a, b) DTRACE_PROBE2(vkref, name, a, b)
#else
#define VKREF_PROBE1(name, a) ((void)(a))
#define VKREF_PROBE2(name, a, b) ((void)(a), (void)(b))
#endif

#endif  // VKREF_PROBES_H
