// SPDX-License-Identifier: BSD-2-Clause
// chaos.cpp - chaos mode: at every point where the kernel decides who
// runs, it decides from a seed, so that a component's races show, and a
// failing run can be run again.
//
// What holds:
// - Each thread's decisions come from its own stream, made from the seed
//   and the thread's place in the order of first entry in the run, so
//   that one thread's timing moves the others' decisions as little as it
//   can.
// - Every hold-back is bounded (a few milliseconds at most), and the line
//   grants a CPU by priority but never passes a waiter over more than
//   `most_passed` times: nobody waits for ever.
// - Only what a correct component must allow anyway changes: who runs
//   next, when, and sleeps ending early (a sleeper re-checks).  The
//   mechanism in cpus.cpp keeps its invariants; with chaos mode off it
//   pays one predicted branch on the way in and one on the way out.

#include "vkref_int.h"
#include "wait.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/random.h>
#endif

namespace vkref {

std::atomic<bool> chaos_on;

namespace {

bool asked;                          // vkref_chaos was called: no environment
unsigned long long asked_seed;
// Set by a start before chaos_on, and read only once chaos_on is seen: a
// plain word, as a 64-bit atomic is a library call on 32-bit targets.
unsigned long long seed_now;
std::atomic<std::uint32_t> run_id;   // which run a thread's stream is for
std::atomic<std::uint32_t> first_entries;
std::atomic<int> waking;  // see chaos_woke
constexpr long long most_held_ns = 4000000;

// splitmix64: a seed and a place give a stream, and the stream its values.
std::uint64_t mix(std::uint64_t z)
{
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
	return z ^ (z >> 31);
}

std::uint64_t draw()
{
	self.chaos_rng += 0x9e3779b97f4a7c15u;
	return mix(self.chaos_rng);
}

// One in 2^bits; never for 0 bits, a point that holds nobody back.
bool one_in(unsigned bits)
{
	const std::uint64_t r = draw();
	return bits != 0 && (r >> (64 - bits)) == 0;
}

constexpr std::uint32_t change_within = 512;  // steps, for the changes
constexpr std::uint64_t high_prio = 1ull << 63;

// The calling thread's share, set up at its first decision in the run:
// a high priority, and the steps at which it drops to a low one.
void own_stream()
{
	const std::uint32_t run = run_id.load(std::memory_order_relaxed);
	if (self.chaos_run == run)
		return;
	const std::uint32_t place =
	    first_entries.fetch_add(1, std::memory_order_relaxed);
	self.chaos_run = run;
	self.chaos_rng = mix(seed_now ^
			     mix(place + 0x632be59bd9b4e019u));
	self.chaos_steps = 0;
	self.chaos_prio = draw() | high_prio;
	for (std::uint32_t &c : self.chaos_change)
		c = 1 + static_cast<std::uint32_t>(draw() % change_within);
}

void step()
{
	own_stream();
	self.chaos_steps++;
	for (const std::uint32_t c : self.chaos_change)
		if (self.chaos_steps == c)
			self.chaos_prio = draw() >> 1;  // below every first one
}

// Log-uniform, 1 us up to 2^(octaves+1) us: a narrow window needs many
// short holds, a wide one a few long ones.
void hold_back(unsigned octaves)
{
	const std::uint64_t r = draw();
	const unsigned e = static_cast<unsigned>(r % (octaves + 1));
	const long long us = (1ll << e) + static_cast<long long>((r >> 8) % (1u << e));
	if (us < 50) {
		const long long until = now_ns() + us * 1000;
		while (now_ns() < until)
			relax();
		return;
	}
	struct timespec ts = {0, static_cast<long>(us * 1000)};
	while (nanosleep(&ts, &ts) != 0) {
	}
}

// How often each point holds a thread back, and for how long at most.
struct odds {
	unsigned one_in_bits, octaves;
};
constexpr odds point_odds[] = {
    {3, 11},  // come_in: before a thread comes back in
    {0, 0},   // step_out: decided by chaos_keep_cpu
    {5, 8},   // lock
    {5, 8},   // unlock
    {3, 11},  // sleep: before the sleeper is registered
    {4, 8},   // wakeup
    {4, 8},   // lwp
};

// The line: waiters on their own stacks, under `line_mutex`.  A grant
// made while nobody has come to wait yet is kept for the next who does.
struct line_waiter {
	std::uint64_t prio;
	int passed;
	word32 granted;
	line_waiter *next;
};
constexpr int most_passed = 8;
pthread_mutex_t line_mutex = PTHREAD_MUTEX_INITIALIZER;
line_waiter *line_head;
int grants_waiting;

// A waiter takes back a CPU kept for a thread outside only once it has
// been out long, so that the host stopping a thread for a moment seldom
// decides who runs next.
constexpr long long first_look_ns = 2000000, last_look_ns = 4000000;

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

void chaos_start()
{
	unsigned long long seed = 0;
	char line[200];
	if (asked) {
		seed = asked_seed;
	} else if (const char *v = std::getenv("VKREF_CHAOS")) {
		if (std::strcmp(v, "random") == 0) {
			seed = random_seed();
		} else if (!parse_seed(v, seed)) {
			std::snprintf(line, sizeof line,
				      "vkref: VKREF_CHAOS='%.64s' is not 0, a seed "
				      "from 1 to 18446744073709551615, or random; "
				      "chaos mode is off\n", v);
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
	run_id.store(run + (run == 0), std::memory_order_relaxed);
	first_entries.store(0, std::memory_order_relaxed);
	waking.store(0, std::memory_order_relaxed);
	pthread_mutex_lock(&line_mutex);
	line_head = nullptr;
	grants_waiting = 0;
	pthread_mutex_unlock(&line_mutex);
	// Published to entrants by the start's release of the running bit,
	// and by this release to vkref_chaos_seed on any thread.
	chaos_on.store(true, std::memory_order_release);
}

void chaos_stop()
{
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

bool chaos_point(point p)
{
	step();
	const odds o = point_odds[static_cast<int>(p)];
	self.chaos_hold_octaves = one_in(o.one_in_bits) ? o.octaves : 0;
	const bool holds = self.chaos_for_woken || self.chaos_hold_octaves != 0;
	if (p != point::come_in)
		chaos_hold();
	return holds;
}

void chaos_hold()
{
	if (self.chaos_for_woken) {
		const long long until = now_ns() + most_held_ns;
		while (waking.load(std::memory_order_relaxed) > 0 &&
		       now_ns() < until)
			sched_yield();
	}
	if (self.chaos_hold_octaves != 0)
		hold_back(self.chaos_hold_octaves);
	self.chaos_for_woken = false;
	self.chaos_hold_octaves = 0;
}

// No turns: a thread stepping out keeps its CPU one time in four, and a
// waiter takes it back when it next looks.  While sleepers it woke are on
// their way in, who comes in first would be the host's wake-up latency:
// it decides that instead, keeping the CPU (it goes first) or giving it
// up and waiting, once back, for them to come in first.  Both draws are
// made whatever the host's timing, so that it moves no later draw.
bool chaos_keep_cpu()
{
	step();
	const bool keep = one_in(2), woken_first = one_in(1);
	if (waking.load(std::memory_order_relaxed) == 0)
		return keep;
	self.chaos_for_woken = woken_first;
	return !woken_first;
}

// At once, and keeping the CPU: a cut that a real wakeup, or a thread
// it woke, could overtake would leave the run's outcome to the host.
bool chaos_sleep_cut()
{
	step();
	return one_in(2);
}

void chaos_woke(int n)
{
	waking.fetch_add(n, std::memory_order_relaxed);
}

void chaos_arrived()
{
	self.chaos_woken = false;
	waking.fetch_sub(1, std::memory_order_relaxed);
}

void chaos_wait(bool (*take_back)())
{
	own_stream();
	line_waiter me{self.chaos_prio, 0, {0}, nullptr};
	pthread_mutex_lock(&line_mutex);
	if (grants_waiting > 0) {
		grants_waiting--;
		pthread_mutex_unlock(&line_mutex);
		return;
	}
	me.next = line_head;
	line_head = &me;
	pthread_mutex_unlock(&line_mutex);
	long long look_ns = first_look_ns;
	while (me.granted.load(std::memory_order_acquire) == 0) {
		wait_on(me.granted, 0, look_ns);
		if (me.granted.load(std::memory_order_acquire) != 0)
			break;
		take_back();
		look_ns = std::min(2 * look_ns, last_look_ns);
	}
}

// The highest priority goes first, but one passed over `most_passed`
// times goes before it.  The woken waiter's record may be gone by the
// time the host is asked to wake it: that wakes nobody else for long.
void chaos_grant()
{
	pthread_mutex_lock(&line_mutex);
	line_waiter **best = nullptr;
	for (line_waiter **w = &line_head; *w != nullptr; w = &(*w)->next) {
		const bool starved = (*w)->passed >= most_passed;
		if (best == nullptr ||
		    (starved ? (*w)->passed > (*best)->passed
			     : (*best)->passed < most_passed &&
				   (*w)->prio > (*best)->prio))
			best = w;
	}
	if (best == nullptr) {
		grants_waiting++;
		pthread_mutex_unlock(&line_mutex);
		return;
	}
	line_waiter *chosen = *best;
	*best = chosen->next;
	for (line_waiter *w = line_head; w != nullptr; w = w->next)
		w->passed++;
	chosen->granted.store(1, std::memory_order_release);
	pthread_mutex_unlock(&line_mutex);
	wake_all(chosen->granted);
}

void chaos_lock_all() { pthread_mutex_lock(&line_mutex); }
void chaos_unlock_all() { pthread_mutex_unlock(&line_mutex); }

// Held since the fork: the waiters were other threads.
void chaos_after_fork()
{
	line_head = nullptr;
	grants_waiting = 0;
	waking.store(0, std::memory_order_relaxed);
	pthread_mutex_unlock(&line_mutex);
}

}  // namespace vkref
