/* SPDX-License-Identifier: BSD-2-Clause */
// race.h - what the race programs share.  Each is one small component with
// one classic race, in its racy form or mended:
//
//   race_NAME [racy|mended]     (racy if no argument)
//
// It runs once and exits 0 if the component did its job, 1 if not, with a
// first line on stderr that begins "BUG: ", and 2 for a usage error.  Run
// with VKREF_CHAOS set to a seed to put the reference kernel in chaos mode;
// the racy forms pass plain runs and fail in chaos mode.
#ifndef VESKUSER_TESTS_RACE_H
#define VESKUSER_TESTS_RACE_H

#include <vesk/veskuser_component.h>
#include <vesk/vkref.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "lined_up.h"

namespace race {

// True for "mended"; exits 2 on anything but "racy" or "mended".
inline bool mended(int argc, char **argv)
{
	if (argc == 1 || (argc == 2 && std::strcmp(argv[1], "racy") == 0))
		return false;
	if (argc == 2 && std::strcmp(argv[1], "mended") == 0)
		return true;
	std::fprintf(stderr, "usage: %s [racy|mended]\n", argv[0]);
	std::_Exit(2);
}

[[noreturn]] __attribute__((format(printf, 1, 2))) inline void
bug(const char *fmt, ...)
{
	std::va_list ap;
	va_start(ap, fmt);
	std::fputs("BUG: ", stderr);
	std::vfprintf(stderr, fmt, ap);
	va_end(ap);
	std::fputc('\n', stderr);
	std::fflush(stderr);
	_exit(1);  // other threads may still be inside
}

// A host call made from inside the kernel: the component steps out for
// it, letting its CPU and the big lock go, and comes back in.
inline void host_call()
{
	void *cookie = veskuser_component_unschedule();
	veskuser_component_schedule(cookie);
}

// One CPU, so that only the kernel's decisions interleave the threads,
// lined up for it (lined_up.h).  `watch`, if given, runs on the calling
// thread, outside the kernel, until they are done.
template <class Body, class Watch>
void run(int threads, Body body, Watch watch)
{
	if (!lined_up(threads, body, watch))
		bug("vkref_start or vkref_stop failed");
}

template <class Body>
void run(int threads, Body body)
{
	run(threads, body, [] {});
}

}  // namespace race

#endif  // VESKUSER_TESTS_RACE_H
