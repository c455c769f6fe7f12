// SPDX-License-Identifier: BSD-2-Clause
// cpus.cpp - the virtual CPUs and the line of threads waiting for one.
//
// What holds at every step:
// - `entrants` is the running bit and the count of entrants: threads that
//   hold a CPU, threads outside for whom one is kept, and threads waiting
//   for one or on their way to it.  A thread counts itself in with a
//   compare-and-swap that succeeds only while the kernel runs, and a stop
//   ends the kernel on the same word, so an entry either comes before the
//   stop (which then refuses) or is refused.
// - Of n entrants, min(n, ncpu) are entitled to a CPU and the rest wait in
//   line.  A CPU is marked free before its entrant counts itself out, so an
//   entitled thread always finds a free one, and only entitled threads
//   claim free CPUs.
// - The line is served in order: each count-out that leaves more than ncpu
//   counted grants the next ticket, to that ticket's holder alone.  Nobody
//   starves.
// - Each CPU's word is its state and a generation.  The generation changes
//   whenever the CPU is kept for a thread or taken back from one, so a
//   thread coming back reclaims its CPU only if nobody took it back
//   meanwhile, and one reading of a kept CPU's word names one stretch out.
//
// Keeping CPUs.  A thread that steps out for a host call, or leaves the
// kernel, keeps its CPU: coming back is then one compare-and-swap on a
// line of its own, and a host thread making one short call after another
// costs the line no hand-over each.  While nobody waits, the CPU is kept
// idle, and the first in line takes it at once.  (A thread that leaves the
// kernel while one thread alone waits gives its CPU up at once.)  While
// threads wait, a thread has its CPU for a turn of up to
// `turn_trips` steps out or `turn_us`, whichever ends first: during its
// turn the CPU is kept for it, and the first in line takes it back only
// once it has seen it kept, in one stretch, for longer than `grace_ns`.
// When the turn ends, the thread gives the CPU up as it steps out.  A turn
// thus costs the line one hand-over however many round trips it holds,
// and every turn is worth the same number of round trips.
//
// In chaos mode chaos_sched.cpp keeps the CPUs and the line instead: the
// words here stay free, and `entrants` keeps counting, so that a stop and
// an entry race as they do without it.  Each path here asks for it with
// one branch, before its own work or (coming in) once counted in.

#include "probes.h"
#include "vkref_int.h"
#include "wait.h"

#include <algorithm>

#include <sched.h>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vkref {
namespace {

constexpr std::uint32_t running_bit = 0x80000000u;
constexpr std::uint32_t count_mask = ~running_bit;
alignas(64) std::atomic<std::uint32_t> entrants;
alignas(64) std::atomic<int> ncpu{1};
std::atomic<int> inside_max;

enum : std::uint32_t { cpu_free, cpu_held, cpu_kept_turn, cpu_kept_idle };
constexpr std::uint32_t state_mask = 3, generation_step = 4;
struct alignas(64) vcpu {
	std::atomic<std::uint32_t> word;
};
vcpu cpus[VKREF_MAX_CPUS];

constexpr std::uint32_t state_of(std::uint32_t w) { return w & state_mask; }
constexpr bool is_kept(std::uint32_t w) { return state_of(w) >= cpu_kept_turn; }
// The word in a new generation with a new state.
constexpr std::uint32_t next(std::uint32_t w, std::uint32_t state)
{
	return ((w & ~state_mask) + generation_step) | state;
}
// The same generation, held again by the thread it was kept for.
constexpr std::uint32_t held(std::uint32_t w)
{
	return (w & ~state_mask) | cpu_held;
}

constexpr std::uint32_t turn_us = 1000;
constexpr int turn_trips = 2048;
constexpr int turn_clock_every = 16;  // steps out between reads of the clock
constexpr long long grace_ns = 50000;

// The line.  Each waiter takes a ticket.  The `spin_depth` nearest the
// front spin; the others sleep on their ticket's slot (ticket mod slot
// count) and are rung when their ticket is granted, when they become
// first in line, and `spin_depth` grants ahead of their turn, so that
// they are spinning, not asleep, when it comes.  Only waiters with a host
// core to spin on spin: the depth is what the host's cores leave over
// once every virtual CPU has one, at most `most_spinning`.
constexpr int most_spinning = 6;
std::atomic<int> spin_depth{most_spinning};
constexpr int scan_every = 256, yield_every = 256;
constexpr long long patience_ns = 1000000;
constexpr std::size_t slot_count = 1024;
struct alignas(64) slot {
	word32 bell;
	std::atomic<int> sleepers;  // so that a ring wakes only a sleeper
};
slot slots[slot_count];
alignas(64) std::atomic<std::uint32_t> tickets;
alignas(64) std::atomic<std::uint32_t> grants;

// What the first in line saw of each kept CPU: its word, and since when.
// Only the thread holding `scanning` touches them.
struct observation {
	std::uint32_t word;
	long long since_ns;
};
observation observed[VKREF_MAX_CPUS];
std::atomic<bool> scanning;

int cpus_now()
{
	// Relaxed: set before the running bit is, which every entrant's
	// compare-and-swap acquired.
	return ncpu.load(std::memory_order_relaxed);
}

std::uint32_t counted(std::uint32_t word) { return word & count_mask; }

bool line_waits()
{
	// Relaxed: a stale count only moves a turn's start or end by a step.
	return counted(entrants.load(std::memory_order_relaxed)) >
	       static_cast<std::uint32_t>(cpus_now());
}

// Wrap-safe: has ticket t been granted?
bool granted(std::uint32_t t)
{
	return static_cast<std::int32_t>(
		   grants.load(std::memory_order_acquire) - t) > 0;
}

// Both sides use sequentially consistent order: the ringer sees the
// sleeper count, or the sleeper sees the new bell.
void ring(std::uint32_t t)
{
	slot &s = slots[t % slot_count];
	s.bell.fetch_add(1);
	if (s.sleepers.load() > 0)
		wake_all(s.bell);
}

void hand_over()
{
	const std::uint32_t g = grants.fetch_add(1, std::memory_order_acq_rel);
	ring(g);
	ring(g + 1);
	const auto depth = static_cast<std::uint32_t>(
	    spin_depth.load(std::memory_order_relaxed));  // a tuning
	if (depth > 1)
		ring(g + depth);
}

// An entrant counts itself out; the first in line, if any, goes on.
void count_out()
{
	const std::uint32_t before =
	    entrants.fetch_sub(1, std::memory_order_acq_rel);
	if (counted(before) > static_cast<std::uint32_t>(cpus_now()))
		hand_over();
}

// The CPU kept as `w` goes as if its thread had given it up.
bool take_back(vcpu &c, std::uint32_t w)
{
	if (!c.word.compare_exchange_strong(w, next(w, cpu_free),
					    std::memory_order_acq_rel,
					    std::memory_order_relaxed))
		return false;
	count_out();
	return true;
}

// The first in line looks at the kept CPUs, while threads wait: one kept
// while nobody waited goes at once, one kept for a turn once it has been
// seen kept in the same stretch for longer than the grace.  A first
// sighting is stamped with the clock read after it, never before, so that
// no stretch is credited with time it was not out.  True if any CPU was
// kept for a turn, and so may have to be taken back later.
bool scan_kept()
{
	if (scanning.exchange(true, std::memory_order_acquire))
		return true;  // someone else is looking
	bool kept = false;
	const int n = cpus_now();
	for (int i = 0; i < n && line_waits(); i++) {
		// Relaxed: any decision is made by the compare-and-swap.
		const std::uint32_t w = cpus[i].word.load(std::memory_order_relaxed);
		observation &o = observed[i];
		if (state_of(w) == cpu_kept_idle) {
			take_back(cpus[i], w);
		} else if (state_of(w) == cpu_kept_turn) {
			const long long now = now_ns();
			kept = true;
			if (o.word != w)
				o = {w, now};
			else if (now - o.since_ns > grace_ns)
				take_back(cpus[i], w);
		}
	}
	scanning.store(false, std::memory_order_release);
	return kept;
}

// Near the front of the line (within `spin_depth`) a waiter spins while the
// line moves, and yields now and then, so that a thread the host has
// queued behind it (one rung ahead of its turn, say) is not kept waiting
// for a time slice to end.  Further back, or once the line has stood still
// for the patience, spinning would cost the host a core for nothing: it
// sleeps until rung.  The first in line sleeps with a timeout, to watch
// the kept CPUs: the grace while one is kept for a turn, else twice as
// long each time, up to the patience.
void wait_in_line()
{
	const std::uint32_t t = tickets.fetch_add(1, std::memory_order_acq_rel);
	VKREF_PROBE1(cpu__wait, t);
	const long long since = now_ns();
	const auto depth = static_cast<std::uint32_t>(
	    spin_depth.load(std::memory_order_relaxed));  // a tuning
	slot &s = slots[t % slot_count];
	std::uint32_t seen = grants.load(std::memory_order_acquire);
	long long moved = since;  // when the line last moved; 0: just now
	long long watch_ns = grace_ns;
	for (int i = 1;; i++) {
		const std::uint32_t g = grants.load(std::memory_order_acquire);
		if (static_cast<std::int32_t>(g - t) > 0)
			break;
		if (g != seen) {
			seen = g;
			moved = 0;
			watch_ns = grace_ns;
		}
		if (g == t && i % scan_every == 1 && scan_kept())
			watch_ns = grace_ns;
		if (t - g <= depth) {
			if (i % yield_every != 0) {
				relax();
				continue;
			}
			const long long now = now_ns();
			if (moved == 0)
				moved = now;
			if (now - moved <= patience_ns) {
				sched_yield();
				continue;
			}
		}
		// Counted in, and the bell read, before the last look, so that a
		// ring in between is not missed; and whether it is first in line
		// is read after them, since the ring that made it first may have
		// come before it counted itself in.
		s.sleepers.fetch_add(1);
		const std::uint32_t bell = s.bell.load();
		if (!granted(t)) {
			const bool first = grants.load(std::memory_order_acquire) == t;
			wait_on(s.bell, bell, first ? watch_ns : 0);
			if (first)
				watch_ns = std::min(2 * watch_ns, patience_ns);
		}
		s.sleepers.fetch_sub(1);
		i = 0;
	}
	VKREF_PROBE1(cpu__got, now_ns() - since);
}

// An entitled thread takes a free CPU, looking first where it was last.
void claim_cpu()
{
	const int n = cpus_now();
	int i = self.last_cpu > 0 && self.last_cpu <= n ? self.last_cpu - 1 : 0;
	for (;;) {
		for (int k = 0; k < n; k++, i = i + 1 == n ? 0 : i + 1) {
			// Relaxed: the compare-and-swap acquires.
			std::uint32_t w = cpus[i].word.load(std::memory_order_relaxed);
			if (state_of(w) == cpu_free &&
			    cpus[i].word.compare_exchange_strong(
				w, held(w), std::memory_order_acquire,
				std::memory_order_relaxed)) {
				self.cpu = self.last_cpu = i + 1;
				return;
			}
		}
		relax();  // another claimant took the one it saw
	}
}

void note_inside(std::uint32_t now)
{
	// Relaxed: a high-water mark, read only for statistics.
	int seen = inside_max.load(std::memory_order_relaxed);
	const int n = static_cast<int>(now);
	while (n > seen && !inside_max.compare_exchange_weak(
			       seen, n, std::memory_order_relaxed)) {
	}
}

// The thread steps out and its CPU is kept for it, in a new generation.
void keep_cpu(std::uint32_t state)
{
	vcpu &c = cpus[self.cpu - 1];
	// Relaxed load: a held CPU's word changes only by its holder.
	self.kept_as = next(c.word.load(std::memory_order_relaxed), state);
	c.word.store(self.kept_as, std::memory_order_release);
}

void start_turn()
{
	self.turn_end_us = now_us() + turn_us;
	self.turn_end_us += self.turn_end_us == 0;
	self.turn_trips_left = turn_trips;
}

}  // namespace

void cpus_start(int n)
{
	int cores = 0;
#if defined(__linux__)
	cpu_set_t usable;
	if (sched_getaffinity(0, sizeof usable, &usable) == 0)
		cores = CPU_COUNT(&usable);
#endif
	spin_depth.store(cores > 0 ? std::clamp(cores - n - 1, 0, most_spinning)
				   : most_spinning,
			 std::memory_order_relaxed);
	ncpu.store(n, std::memory_order_relaxed);
	inside_max.store(0, std::memory_order_relaxed);
	entrants.fetch_or(running_bit, std::memory_order_release);
}

void count_in_more()
{
	entrants.fetch_add(1, std::memory_order_acq_rel);
}

void count_out_only()
{
	entrants.fetch_sub(1, std::memory_order_acq_rel);
}

bool kernel_running()
{
	return (entrants.load(std::memory_order_acquire) & running_bit) != 0;
}

namespace {

// Counts the thread in and takes a CPU, waiting in line if need be.
__attribute__((noinline)) bool enter_line(void (*counted_in)())
{
	// Relaxed: the compare-and-swap checks what it read.
	std::uint32_t before = entrants.load(std::memory_order_relaxed);
	do {
		if ((before & running_bit) == 0)
			return false;
	} while (!entrants.compare_exchange_weak(before, before + 1,
						 std::memory_order_acq_rel,
						 std::memory_order_relaxed));
	if (counted_in != nullptr)
		counted_in();
	if (chaos())  // read once counted in, so that it is this run's
		return chaos_arrive_counted();
	const auto n = static_cast<std::uint32_t>(cpus_now());
	if (counted(before) < n) {
		self.turn_end_us = 0;  // a turn starts when a line forms
		note_inside(counted(before) + 1);
	} else {
		wait_in_line();
		start_turn();
		note_inside(n);
	}
	claim_cpu();
	return true;
}

// Stepping out while threads wait: keep the CPU for the turn, or give it up
// once the turn is over.
__attribute__((noinline)) void step_out_in_turn()
{
	if (self.turn_end_us == 0) {
		start_turn();
	} else if (--self.turn_trips_left <= 0 ||
		   (self.turn_trips_left % turn_clock_every == 0 &&
		    !before(now_us(), self.turn_end_us))) {
		self.turn_end_us = 0;  // the turn is over
		give_cpu();
		return;
	}
	keep_cpu(cpu_kept_turn);
}

// Chaos mode's way in: back to the CPU it kept for itself, or in line.
// Its CPUs are not these: one a plain run kept went with that run's stop.
__attribute__((noinline)) bool take_cpu_chaos(void (*counted_in)())
{
	if (chaos_take_kept())
		return true;
	self.cpu = 0;
	self.turn_end_us = 0;
	return enter_line(counted_in);
}

}  // namespace

// The fast paths, short enough to inline where a thread enters and leaves:
// taking back the CPU kept for it, and keeping it while nobody waits.
bool take_cpu(void (*counted_in)())
{
	if (chaos()) [[unlikely]]
		return take_cpu_chaos(counted_in);
	if (self.cpu != 0) {
		std::uint32_t w = self.kept_as;
		if (cpus[self.cpu - 1].word.compare_exchange_strong(
			w, held(w), std::memory_order_acquire,
			std::memory_order_relaxed))
			return true;  // back within its turn, or before anyone came
		self.cpu = 0;  // taken back while it was out
		self.turn_end_us = 0;
	}
	return enter_line(counted_in);
}

void give_cpu()
{
	if (chaos()) [[unlikely]]
		return chaos_leave();
	vcpu &c = cpus[self.cpu - 1];
	self.cpu = 0;
	// Relaxed load: a held CPU's word changes only by its holder.
	c.word.store(next(c.word.load(std::memory_order_relaxed), cpu_free),
		     std::memory_order_release);
	count_out();
}

// Inlined into the step out, whose round trip is the kernel's hot path.
__attribute__((always_inline)) inline void step_out_cpu()
{
	if (chaos()) [[unlikely]]
		return chaos_step_out();
	if (line_waits()) {
		step_out_in_turn();
	} else {
		self.turn_end_us = 0;
		keep_cpu(cpu_kept_idle);
	}
}

void leave_cpu()
{
	if (chaos()) [[unlikely]]
		return chaos_leave();
	// Relaxed, as line_waits.  Exactly one waiting: the waiter can only
	// have the CPU some thread gives up, and a thread that leaves comes
	// back later than one stepping out, so it gives it at once rather
	// than have the waiter sit out the grace.  With more waiting, turns
	// stay: there a hand-over each time would cost the line more.
	if (counted(entrants.load(std::memory_order_relaxed)) ==
	    static_cast<std::uint32_t>(cpus_now()) + 1) {
		self.turn_end_us = 0;
		give_cpu();
		return;
	}
	step_out_cpu();
}

void drop_kept_cpu()
{
	if (chaos())
		return chaos_gone();
	if (self.cpu == 0)
		return;
	take_back(cpus[self.cpu - 1], self.kept_as);
	self.cpu = 0;
}

int cpus_busy()
{
	if (chaos())
		return chaos_busy();
	const std::uint32_t w = entrants.load(std::memory_order_acquire);
	int kept = 0;
	for (int i = 0; i < cpus_now(); i++)
		kept += is_kept(cpus[i].word.load(std::memory_order_acquire));
	return std::max(static_cast<int>(counted(w)) - kept, 0);
}

int cpus_stop()
{
	if (chaos())
		return chaos_stop_cpus();
	for (int i = 0; i < cpus_now(); i++) {
		const std::uint32_t w = cpus[i].word.load(std::memory_order_acquire);
		if (is_kept(w))
			take_back(cpus[i], w);
	}
	return cpus_stop_counted();
}

int cpus_stop_counted()
{
	std::uint32_t w = entrants.load(std::memory_order_acquire);
	if (counted(w) == 0 &&
	    entrants.compare_exchange_strong(w, 0, std::memory_order_acq_rel))
		return 0;
	return std::max(static_cast<int>(counted(w)), 1);
}

cpu_counts cpus_count()
{
	cpu_counts c{};
	const std::uint32_t w = entrants.load(std::memory_order_acquire);
	c.running = (w & running_bit) != 0;
	c.ncpu = cpus_now();
	c.entrants = c.running ? static_cast<int>(counted(w)) : 0;
	if (chaos()) {
		const cpu_counts own = chaos_count();
		c.entrants = c.running ? own.entrants : 0;
		c.inside = own.inside;
		c.kept = own.kept;
		c.inside_max = own.inside_max;
		return c;
	}
	for (int i = 0; i < c.ncpu; i++) {
		const std::uint32_t s =
		    state_of(cpus[i].word.load(std::memory_order_acquire));
		c.inside += s == cpu_held;
		c.kept += s >= cpu_kept_turn;
	}
	c.inside_max = inside_max.load(std::memory_order_relaxed);  // a statistic
	return c;
}

// In a fork child only the forking thread is left: every CPU is free but
// the one it holds, if it is inside, and nobody waits.  Relaxed throughout:
// no other thread is there to see.
void cpus_after_fork()
{
	for (vcpu &c : cpus)
		c.word.store(next(c.word.load(std::memory_order_relaxed), cpu_free),
			     std::memory_order_relaxed);
	if (self.inside) {
		vcpu &mine = cpus[self.cpu - 1];
		mine.word.store(held(mine.word.load(std::memory_order_relaxed)),
				std::memory_order_relaxed);
	} else {
		self.cpu = 0;
	}
	self.turn_end_us = 0;
	const std::uint32_t running =
	    entrants.load(std::memory_order_relaxed) & running_bit;
	entrants.store(running | (self.inside ? 1u : 0u),
		       std::memory_order_relaxed);
	tickets.store(0, std::memory_order_relaxed);
	grants.store(0, std::memory_order_relaxed);
	for (slot &s : slots) {
		s.bell.store(0, std::memory_order_relaxed);
		s.sleepers.store(0, std::memory_order_relaxed);
	}
	scanning.store(false, std::memory_order_relaxed);
}

}  // namespace vkref
