/* SPDX-License-Identifier: BSD-2-Clause */
// wait.h - the host's ways of waiting, as the kernel uses them: sleeping
// on a 32-bit word while it holds a value, waking its sleepers, pausing a
// spinning CPU, and the monotonic clock.
#ifndef VKREF_WAIT_H
#define VKREF_WAIT_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <limits>

#ifdef __linux__
#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#else
#include <chrono>
#include <thread>
#endif

namespace vkref {

using word32 = std::atomic<std::uint32_t>;
static_assert(sizeof(word32) == sizeof(std::uint32_t));

// Sleeps while `w` holds `seen`, for at most `ns` nanoseconds if ns > 0.
// May return early; callers look again.
inline void wait_on(word32 &w, std::uint32_t seen, long long ns = 0)
{
#ifdef __linux__
	// SYS_futex takes the kernel's own {long, long}, whatever time_t the
	// program was built with (a 32-bit target's -D_TIME_BITS=64 makes
	// struct timespec 16 bytes, which it would misread).  The wait is
	// relative, so clamping it to the longest a long holds, 68 years on a
	// 32-bit host, loses nothing; an overflow would end it at once.
	struct {
		long tv_sec, tv_nsec;
	} limit;
	constexpr long long most_s = std::numeric_limits<long>::max();
	const long long s = ns / 1000000000;
	limit.tv_sec = static_cast<long>(s < most_s ? s : most_s);
	limit.tv_nsec = static_cast<long>(ns % 1000000000);
	syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&w),
		FUTEX_WAIT_PRIVATE, seen, ns > 0 ? &limit : nullptr, nullptr, 0);
#else
	if (ns > 0)
		std::this_thread::sleep_for(std::chrono::nanoseconds(
		    ns < 50000 ? ns : 50000));
	else if (w.load() == seen)
		w.wait(seen);
#endif
}

inline void wake_all(word32 &w)
{
#ifdef __linux__
	syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&w),
		FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
#else
	w.notify_all();
#endif
}

inline void wake_one(word32 &w)
{
#ifdef __linux__
	syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&w),
		FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#else
	w.notify_one();
#endif
}

// A spinning thread's pause: lets a sibling hyperthread run.
inline void relax()
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#elif defined(__aarch64__)
	asm volatile("yield");
#endif
}

inline long long now_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<long long>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Microseconds in 32 bits; compare two only by their signed difference.
inline std::uint32_t now_us()
{
	return static_cast<std::uint32_t>(
	    static_cast<unsigned long long>(now_ns()) / 1000);
}

inline bool before(std::uint32_t a_us, std::uint32_t b_us)
{
	return static_cast<std::int32_t>(a_us - b_us) < 0;
}

}  // namespace vkref

#endif  // VKREF_WAIT_H
