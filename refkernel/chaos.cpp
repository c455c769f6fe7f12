// SPDX-License-Identifier: BSD-2-Clause
// chaos.cpp - chaos mode's seed, and the one way it decides.
//
// What holds:
// - Every decision of chaos mode is one call of decide(): how many
//   choices there are, which of them lets the running thread go on, and
//   what kind of decision it is.  In random mode it draws once a call,
//   whatever it returns, from the calling thread's stream; so a thread's
//   decisions are a function of the seed, its place in the run and the
//   decisions it made before, and never of the host's clock.
// - A thread's stream is made from the seed and its place in the order of
//   first entry in the run (chaos_sched.cpp gives it); each start renews
//   both.  A thread that decides without having come in (a wakeup from
//   outside) draws from a stream of its own, which no place shares.
// - The seed is written before the run's number is published, with
//   release, and read only after it is read, with acquire.
// - Only what a correct component must allow anyway is decided: who runs
//   next, sleeps ending early (a sleeper looks again), a timeout winning
//   over a wakeup (as it may when the two come together).

#include "vkref_int.h"
#include "wait.h"
#include "veskuser_env.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <unistd.h>
#if defined(__linux__)
#include <sys/random.h>
#endif

namespace vkref {

std::atomic<bool> chaos_on;

namespace {

bool asked;                          // vkref_chaos was called: no environment
unsigned long long asked_seed;
// Written by a start before run_id is published: a plain word, as a 64-bit
// atomic is a library call on 32-bit targets.
unsigned long long seed_now;
std::atomic<std::uint32_t> run_id;
std::atomic<std::uint32_t> outside_streams;

// splitmix64: a seed and a place give a stream, and the stream its values.
std::uint64_t mix(std::uint64_t z)
{
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
	return z ^ (z >> 31);
}

constexpr std::uint64_t outside_key = 0xd1b54a32d192ed03u;

std::uint64_t draw()
{
	chaos_thread &c = self.chaos;
	const std::uint32_t run = run_id.load(std::memory_order_acquire);
	if (c.run != run) {  // deciding before it ever came in in this run
		renew_share(c, run);
		c.rng = mix(seed_now ^ mix(outside_key + outside_streams.fetch_add(
							    1, std::memory_order_relaxed)));
	}
	c.rng += 0x9e3779b97f4a7c15u;
	return mix(c.rng);
}

// How often each point gives the running thread's CPU to another, in
// 64ths.
constexpr unsigned other_in_64[] = {
    8,   // come_in: back from a step out, with its CPU kept
    56,  // step_out
    4,   // lock
    4,   // unlock
    8,   // sleep: before the sleeper is registered
    8,   // wakeup
    8,   // lwp
};
// A sleep ends at once, and a timeout wins over a wakeup, so many times
// in 64.
constexpr unsigned cut_in_64 = 10, timeout_in_64 = 16;

bool parse_seed(const char *v, unsigned long long &seed)
{
	if (*v == '\0')
		return false;
	unsigned long long n = 0;
	for (; *v != '\0'; v++) {
		if (*v < '0' || *v > '9')
			return false;
		const unsigned d = static_cast<unsigned>(*v - '0');
		if (n > (~0ull - d) / 10)
			return false;  // past 18446744073709551615
		n = n * 10 + d;
	}
	seed = n;
	return true;
}

unsigned long long random_seed()
{
	unsigned long long s = 0;
#if defined(__linux__)
	if (getrandom(&s, sizeof s, 0) != static_cast<ssize_t>(sizeof s))
		s = 0;
#endif
	if (s == 0)
		s = mix(static_cast<std::uint64_t>(now_ns()) ^
			static_cast<std::uint64_t>(getpid()) << 32);
	return s != 0 ? s : 1;
}

void say(const char *line)
{
	const std::size_t n = std::strlen(line);
	if (write(STDERR_FILENO, line, n) != static_cast<ssize_t>(n)) {
		// Nothing to do: the mode does not depend on the line.
	}
}

}  // namespace

void chaos_start(int cpus_asked)
{
	unsigned long long seed = 0;
	char line[200];
	if (asked) {
		seed = asked_seed;
	} else if (const char *v = veskuser_env::variable("VKREF_CHAOS")) {
		if (std::strcmp(v, "random") == 0) {
			seed = random_seed();
		} else if (!parse_seed(v, seed)) {
			char shown[veskuser_env::shown_most + 4];
			veskuser_env::shown(v, shown);
			std::snprintf(line, sizeof line,
				      "vkref: VKREF_CHAOS='%s' is not 0, a seed "
				      "from 1 to 18446744073709551615, or random; "
				      "chaos mode is off\n", shown);
			say(line);
			seed = 0;
		}
	}
	if (seed == 0)
		return;
	std::snprintf(line, sizeof line, "vkref: chaos mode, seed %llu "
		      "(VKREF_CHAOS=%llu runs this schedule again)\n", seed, seed);
	say(line);
	seed_now = seed;
	std::uint32_t run = run_id.load(std::memory_order_relaxed) + 1;
	run_id.store(run + (run == 0), std::memory_order_release);
	outside_streams.store(0, std::memory_order_relaxed);
	sched_start(cpus_asked);
	biglock_chaos(true);
	// Published to entrants by the start's release of the running bit,
	// and by this release to vkref_chaos_seed on any thread.
	chaos_on.store(true, std::memory_order_release);
}

void chaos_stop()
{
	if (chaos())
		biglock_chaos(false);
	chaos_on.store(false, std::memory_order_relaxed);
}

int chaos_ask(unsigned long long seed)
{
	asked = true;
	asked_seed = seed;
	return 0;
}

unsigned long long chaos_seed()
{
	return chaos_on.load(std::memory_order_acquire) ? seed_now : 0;
}

std::uint32_t chaos_run()
{
	return run_id.load(std::memory_order_acquire);
}

std::uint64_t chaos_stream(std::uint32_t place)
{
	return mix(seed_now ^ mix(place + 0x632be59bd9b4e019u));
}

// Random mode: at a point, the running thread goes on but other_in_64
// times in 64 (fewer with more than two others), and then any other
// choice is as likely; elsewhere every
// choice as likely.  A hold is log-uniform from 1 to most_held, so that a
// narrow window gets many short holds and a wide one a few long ones.
unsigned decide(unsigned n, int cont, decision kind)
{
	const std::uint64_t r = draw();
	const auto k = static_cast<unsigned>(kind);
	switch (kind) {
	case decision::hold: {
		const unsigned e = static_cast<unsigned>(r % 3);  // 1 << 2 == most_held
		const auto v = static_cast<unsigned>((1u << e) + (r >> 8) % (1u << e));
		return n == 0 ? 0 : v < n ? v : n - 1;
	}
	case decision::cut:
		return n > 1 && (r >> 58) < cut_in_64 ? 1 : 0;
	case decision::timeout:
		return n > 1 && (r >> 58) < timeout_in_64 ? 1 : 0;
	default:
		break;
	}
	if (n <= 1)
		return 0;
	if (cont < 0 || k >= sizeof other_in_64 / sizeof other_in_64[0])
		return static_cast<unsigned>(r % n);
	// More threads to go to are no more reason to go: past two, the odds
	// of going at all shrink as they grow, so that a run's hand-overs grow
	// with its threads, not with their square (each one held back while
	// holding what the others wait for lets all of them come to wait).
	const std::uint64_t others = n - 1 > 2 ? n - 1 : 2;
	if ((r >> 32) % (64 * others) >= 2 * other_in_64[k])
		return static_cast<unsigned>(cont);
	const auto other = static_cast<unsigned>((r & 0xffffffffu) % (n - 1));
	return other < static_cast<unsigned>(cont) ? other : other + 1;
}

}  // namespace vkref
