// SPDX-License-Identifier: BSD-2-Clause
// chaos_sched.cpp - chaos mode's CPUs: which thread of the run holds one,
// waits for one, is out for a host call, asleep or blocked on the big
// lock, and who gets a CPU each time one changes hands.
//
// What holds, under `sched_mutex`:
// - The run's threads are on one list in the order of their first entry
//   in the run, each in one state: running (it holds a CPU), waiting (for
//   one), out (stepped out for a host call; a CPU may be kept for it),
//   asleep, woken (asleep no more, waiting for a CPU) or blocked (inside,
//   waiting for the big lock, with no CPU).  A thread that leaves is off
//   the list until it comes in again, and keeps its place.
// - The candidates for a CPU are the threads waiting, woken, or out with
//   no CPU kept for them, all known to the list whatever the host is
//   doing with them meanwhile.  Wherever a CPU changes hands (at a step
//   out, a leave, a sleep, a block, and at the points of chaos_point,
//   where the running thread may be held back), decide() picks among the
//   candidates in list order, the running thread among them where it may
//   go on.  So the pick depends on the seed and the decisions before it,
//   never on who arrives first: a thread picked while out gets its CPU
//   kept and is waited for.
// - Only a CPU kept for a thread out longer than `most_kept_ns` is taken
//   back by a waiter, which then decides again among the threads present:
//   the one place where the host's timing decides, when a host call
//   outlasts that bound.
// - A thread held back is passed over for a drawn number of decisions (or
//   until nobody else could run), and a candidate passed over
//   `most_passed` times goes next: nobody waits for ever.
// - A thread that would take the big lock first thing is no candidate
//   while another holds it; a CPU is free only while there is no
//   candidate.
// - `entrants` (cpus.cpp) counts the threads running, waiting or blocked,
//   and those out with a CPU kept for them; the plain CPUs' words stay
//   free all run.
// - A thread given a CPU has its `grant` moved, with release, and is woken
//   once the mutex is let go; it learns of it from `grant`.

#include "vkref_int.h"
#include "wait.h"

#include <pthread.h>

namespace vkref {
namespace {

enum : std::uint8_t {
	st_left, st_running, st_waiting, st_out, st_asleep, st_woken, st_blocked
};

// Held for a few hundred instructions at a time, by threads on every CPU:
// a waiter spins a while before it sleeps.
#if defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
pthread_mutex_t sched_mutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
#else
pthread_mutex_t sched_mutex = PTHREAD_MUTEX_INITIALIZER;
#endif
thread_state *run_list;  // the run's threads, by place
thread_state *lock_holder;  // of the big lock
std::uint32_t next_place, blocks;
int ncpus, free_cpus, cpus_used_most;
constexpr int most_passed = 3;
constexpr long long most_kept_ns = 50000000;

// Threads given a CPU under the mutex are woken once it is let go, so
// that they do not wake only to wait for it.  A thread that was woken, and
// looked, and went on, may have ended since: a wake on its old word wakes
// nobody else for long.
void sched_lock() { pthread_mutex_lock(&sched_mutex); }
void sched_unlock()
{
	chaos_thread &c = self.chaos;
	const int n = c.waking;
	c.waking = 0;
	pthread_mutex_unlock(&sched_mutex);
	for (int i = 0; i < n; i++)
		wake_all(*c.to_wake[i]);
}

// The calling thread, set up for this run at its first contact.
chaos_thread &own()
{
	chaos_thread &c = self.chaos;
	const std::uint32_t run = chaos_run();
	if (c.run != run)
		renew_share(c, run);
	return c;
}

// On the list at its place, given at its first entry in the run.
void list_in(thread_state &t)
{
	chaos_thread &c = t.chaos;
	if (c.listed)
		return;
	if (c.place == 0) {
		c.place = next_place++;
		c.rng = chaos_stream(c.place);
	}
	thread_state **at = &run_list;
	while (*at != nullptr && (*at)->chaos.place < c.place)
		at = &(*at)->chaos.next;
	c.next = *at;
	*at = &t;
	c.listed = true;
}

void unlist(thread_state &t)
{
	thread_state **at = &run_list;
	while (*at != nullptr && *at != &t)
		at = &(*at)->chaos.next;
	if (*at != nullptr)
		*at = t.chaos.next;
	t.chaos.listed = false;
	t.chaos.next = nullptr;
}

// A thread that will take the big lock first thing is no candidate while
// another holds it: it would give its CPU up again at once.
bool candidate(const thread_state &t, bool present_only)
{
	const chaos_thread &c = t.chaos;
	if (c.has_cpu || (c.wants_lock && lock_holder != nullptr && lock_holder != &t))
		return false;
	return c.state == st_waiting || c.state == st_woken ||
	       (c.state == st_out && !present_only);
}

bool running(const chaos_thread &c)
{
	return c.has_cpu && c.state == st_running;
}

// Who gets the CPU `from` holds, or a free one (from null): `from` itself
// where `cont` allows and it is picked, another candidate, or nobody.
// Candidates held back are left out while another could run (`from` too,
// where it may go on).  When the CPU changes hands, one passed over
// most_passed times goes first, whoever was picked.  Each candidate left
// out nears the end of its hold, and each passed over for another's grant
// counts it (the running thread going on passes nobody over).
thread_state *choose(thread_state *from, bool cont, decision kind,
		     bool present_only = false)
{
	// One pass marks the candidates and counts the choices, both as they
	// would be with the held back left out and with them in.
	unsigned cands = 0, free_ones = 0, cont_free = 0;
	thread_state *starving = nullptr;
	for (thread_state *t = run_list; t != nullptr; t = t->chaos.next) {
		chaos_thread &c = t->chaos;
		if (t == from) {
			c.mark = 0;
			cont_free = free_ones;
			continue;
		}
		c.mark = candidate(*t, present_only) ? c.hold > 0 ? 2 : 1 : 0;
		if (c.mark == 0)
			continue;
		cands++;
		if (c.mark == 2)
			continue;
		free_ones++;
		if (c.passed >= most_passed &&
		    (starving == nullptr || c.passed > starving->chaos.passed))
			starving = t;
	}
	const bool all_held = free_ones == 0 && !cont;
	const unsigned n = (all_held ? cands : free_ones) + (cont ? 1 : 0);
	const int cont_at = cont ? static_cast<int>(cont_free) : -1;
	const unsigned pick = decide(n, cont_at, kind);
	const bool goes_on = cont && static_cast<int>(pick) == cont_at;
	const bool granted = !goes_on && n > (cont ? 1u : 0u);
	thread_state *chosen = goes_on ? from : granted ? starving : nullptr;
	// The other pass finds the pick, if need be, and counts each
	// candidate passed over or nearer the end of its hold.
	unsigned i = 0;
	for (thread_state *t = run_list; t != nullptr; t = t->chaos.next) {
		chaos_thread &c = t->chaos;
		if (t == from && cont)
			i++;
		if (c.mark == 0)
			continue;
		if (chosen == nullptr && (all_held || c.mark == 1) && i++ == pick) {
			chosen = t;
			continue;
		}
		if (t == chosen)
			continue;
		if (c.mark == 2 && !all_held)
			c.hold--;
		else if (granted)
			c.passed++;
	}
	if (granted)
		chosen->chaos.passed = 0;
	return chosen;
}

// The chosen candidate gets a CPU: kept for it if it is out, else it runs.
void grant(thread_state &t)
{
	chaos_thread &c = t.chaos;
	c.has_cpu = true;
	c.hold = 0;
	c.wants_lock = false;
	if (c.state == st_out) {
		c.kept_since_ns = now_ns();
		count_in_more();
		return;
	}
	if (c.state == st_woken)
		count_in_more();
	c.state = st_running;
	c.grant.fetch_add(1, std::memory_order_release);
	if (&t == &self)
		return;
	chaos_thread &mine = self.chaos;
	if (mine.waking < chaos_thread::most_woken)
		mine.to_wake[mine.waking++] = &c.grant;
	else
		wake_all(c.grant);
}

void use_free_cpu(thread_state &t)
{
	free_cpus--;
	if (ncpus - free_cpus > cpus_used_most)
		cpus_used_most = ncpus - free_cpus;
	grant(t);
}

// The CPU a thread gave up goes to `to`, or is free.
void hand_over(thread_state *to)
{
	if (to != nullptr)
		grant(*to);
	else
		free_cpus++;
}

// New candidates: free CPUs go to them.
void fill_free()
{
	while (free_cpus > 0) {
		thread_state *t = choose(nullptr, false, decision::retake);
		if (t == nullptr)
			return;
		use_free_cpu(*t);
	}
}

// A CPU kept too long for a thread out goes to the threads present.
void take_back_stale()
{
	const long long now = now_ns();
	for (thread_state *t = run_list; t != nullptr; t = t->chaos.next) {
		chaos_thread &c = t->chaos;
		if (c.state != st_out || !c.has_cpu ||
		    now - c.kept_since_ns <= most_kept_ns)
			continue;
		c.has_cpu = false;
		count_out_only();
		hand_over(choose(t, false, decision::retake, true));
	}
}

// With the mutex held: until the thread runs on a CPU given to it.
void wait_for_cpu()
{
	chaos_thread &c = self.chaos;
	while (!running(c)) {
		const std::uint32_t seen = c.grant.load(std::memory_order_relaxed);
		sched_unlock();
		wait_on(c.grant, seen, most_kept_ns);
		sched_lock();
		if (c.grant.load(std::memory_order_relaxed) == seen)
			take_back_stale();
	}
}

// The running thread's CPU goes to `to`, and the thread waits, held back.
void held_back(thread_state &to)
{
	chaos_thread &c = self.chaos;
	c.has_cpu = false;
	c.state = st_waiting;
	c.passed = 0;
	c.hold = static_cast<int>(decide(most_held + 1, 0, decision::hold));
	grant(to);
	wait_for_cpu();
}

struct sched_guard {
	sched_guard() { sched_lock(); }
	~sched_guard() { sched_unlock(); }
	sched_guard(const sched_guard &) = delete;
	sched_guard &operator=(const sched_guard &) = delete;
};

}  // namespace

void renew_share(chaos_thread &c, std::uint32_t run)
{
	c.run = run;
	c.place = 0;
	c.rng = 0;
	c.state = st_left;
	c.woke_as = 0;
	c.has_cpu = c.listed = c.missed = c.wants_lock = false;
	c.blocked_at = 0;
	c.hold = c.passed = 0;
	c.kept_since_ns = 0;
	c.next = nullptr;
}

void sched_start(int cpus_asked)
{
	const sched_guard g;
	run_list = nullptr;
	lock_holder = nullptr;
	next_place = 1;
	ncpus = free_cpus = cpus_asked;
	cpus_used_most = 0;
}

namespace {

// Back from a step out to the CPU kept for it, but the thread there may be
// held back as it comes in.
void back_to_kept()
{
	self.chaos.state = st_running;
	thread_state *to = choose(&self, true, decision::come_in);
	if (to != &self)
		held_back(*to);
}

bool kept(const chaos_thread &c)
{
	return c.state == st_out && c.has_cpu;
}

}  // namespace

bool chaos_take_kept()
{
	const sched_guard g;
	if (!kept(own()))
		return false;
	back_to_kept();
	return true;
}

bool chaos_arrive_counted()
{
	const sched_guard g;
	chaos_thread &c = own();
	if (kept(c)) {
		// Kept for it since it looked, and so counted in twice.
		count_out_only();
		back_to_kept();
		return true;
	}
	// Back from a step out with no CPU kept for it: it comes in as it
	// would have to a kept one, with the same decision, once it gets one,
	// so that whether it was back before it was picked changes nothing.
	const bool back = c.state == st_out;
	list_in(self);
	c.state = st_waiting;
	c.wants_lock = back && c.wants_lock;
	if (free_cpus > 0)
		use_free_cpu(self);  // nobody else could have it
	wait_for_cpu();
	if (back)
		back_to_kept();
	return true;
}

void chaos_step_out()
{
	const sched_guard g;
	chaos_thread &c = self.chaos;
	c.state = st_out;
	thread_state *to = choose(&self, true, decision::step_out);
	if (to == &self) {
		c.kept_since_ns = now_ns();
		return;
	}
	c.has_cpu = false;
	count_out_only();
	c.passed = 0;
	c.hold = static_cast<int>(decide(most_held + 1, 0, decision::hold));
	grant(*to);
}

void chaos_leave()
{
	const sched_guard g;
	chaos_thread &c = self.chaos;
	if (c.listed)
		unlist(self);
	c.state = st_left;
	c.wants_lock = false;
	if (c.has_cpu) {
		c.has_cpu = false;
		hand_over(choose(&self, false, decision::leave));
	}
	count_out_only();
}

void chaos_gone()
{
	const sched_guard g;
	chaos_thread &c = self.chaos;
	if (c.run != chaos_run() || !c.listed)
		return;
	unlist(self);
	c.state = st_left;
	if (c.has_cpu) {
		c.has_cpu = false;
		count_out_only();
		hand_over(choose(&self, false, decision::leave));
	}
}

namespace {

void point_here(point p)
{
	const chaos_thread &c = self.chaos;
	if (c.run != chaos_run() || !running(c))
		return;  // not on a CPU of this run: nothing to hold back
	thread_state *to = choose(&self, true, p);
	if (to != &self)
		held_back(*to);
}

}  // namespace

void chaos_point(point p)
{
	const sched_guard g;
	point_here(p);
}

// A thread that finds the lock taken gives its CPU up until the lock is
// let go; then the one blocked longest is a candidate like any other (the
// others stay blocked: one each time the lock goes, as the host's wakes
// one waiter).
void chaos_lock()
{
	const sched_guard g;
	chaos_thread &c = self.chaos;
	c.wants_lock = true;
	point_here(point::lock);
	while (!biglock_try()) {
		c.state = st_blocked;
		c.has_cpu = false;
		c.blocked_at = blocks++;
		hand_over(choose(&self, false, decision::blocked));
		wait_for_cpu();
		c.wants_lock = true;
	}
	c.wants_lock = false;
	lock_holder = &self;
}

// Letting the lock go for a while (holds left mean drop_locks, which
// takes them back later), the thread wants it back when it comes in.
void chaos_unlock()
{
	const sched_guard g;
	biglock_release();
	lock_holder = nullptr;
	self.chaos.wants_lock = self.lock_depth > 0;
	thread_state *first = nullptr;
	for (thread_state *t = run_list; t != nullptr; t = t->chaos.next)
		if (t->chaos.state == st_blocked &&
		    (first == nullptr || t->chaos.blocked_at < first->chaos.blocked_at))
			first = t;
	if (first != nullptr)
		first->chaos.state = st_waiting;
	fill_free();
	point_here(point::unlock);
}

bool chaos_fall_asleep(const std::atomic<std::uint32_t> &state)
{
	const sched_guard g;
	if (state.load() == 1)
		return false;  // woken before it fell asleep: it runs on
	chaos_thread &c = self.chaos;
	c.state = st_asleep;
	c.has_cpu = false;
	c.missed = c.watches = false;
	c.woke_as = 0;
	c.grant_seen = c.grant.load(std::memory_order_relaxed);
	count_out_only();
	hand_over(choose(&self, false, decision::asleep));
	return true;
}

// Once its grant moves it runs, and how it was woken was written before;
// only a look on a timeout takes the mutex.
int chaos_wait_asleep(long long ns)
{
	chaos_thread &c = self.chaos;
	const std::uint32_t seen = c.grant_seen;
	if (c.watches && (ns <= 0 || ns > most_kept_ns))
		ns = most_kept_ns;
	if (c.grant.load(std::memory_order_acquire) == seen)
		wait_on(c.grant, seen, ns);
	if (c.grant.load(std::memory_order_acquire) != seen)
		return c.woke_as;
	const sched_guard g;
	// A woken sleeper is a waiter: it watches the kept CPUs.
	c.watches = c.state == st_woken;
	if (c.watches)
		take_back_stale();
	return running(c) ? c.woke_as : -1;
}

bool chaos_cut()
{
	const sched_guard g;
	return decide(2, 0, decision::cut) == 1;
}

bool chaos_missed()
{
	const sched_guard g;
	return self.chaos.missed;
}

void chaos_time_out()
{
	const sched_guard g;
	chaos_thread &c = self.chaos;
	c.missed = false;
	c.state = st_waiting;
	c.passed = c.hold = 0;
	count_in_more();  // the kernel runs: nobody stops it while one sleeps
	if (free_cpus > 0)
		use_free_cpu(self);
	wait_for_cpu();
}

void chaos_woken(thread_state &t, long long deadline_ns, int end)
{
	const sched_guard g;
	chaos_thread &c = t.chaos;
	if (c.state != st_asleep || c.missed)
		return;  // not asleep yet (its word says woken), or given up on
	if (end == 0 && deadline_ns != 0 && now_ns() < deadline_ns &&
	    decide(2, 0, decision::timeout) == 1) {
		c.missed = true;
		return;
	}
	c.state = st_woken;
	c.woke_as = static_cast<std::uint8_t>(end);
	c.hold = c.passed = 0;
	fill_free();
}

int chaos_busy()
{
	const sched_guard g;
	int busy = 0;
	for (const thread_state *t = run_list; t != nullptr; t = t->chaos.next) {
		const std::uint8_t s = t->chaos.state;
		busy += s == st_running || s == st_waiting || s == st_blocked;
	}
	return busy;
}

int chaos_stop_cpus()
{
	const sched_guard g;
	for (thread_state *t = run_list; t != nullptr; t = t->chaos.next) {
		chaos_thread &c = t->chaos;
		if (c.state == st_out && c.has_cpu) {
			c.has_cpu = false;
			count_out_only();
			hand_over(choose(t, false, decision::retake, true));
		}
	}
	return cpus_stop_counted();
}

cpu_counts chaos_count()
{
	const sched_guard g;
	cpu_counts n{};
	// The entrants as the list has them: one counted in but not yet in
	// line is not waiting yet, so that a program lining its threads up
	// by vkref_get_stats gives each the same place every run.
	for (const thread_state *t = run_list; t != nullptr; t = t->chaos.next) {
		const chaos_thread &c = t->chaos;
		n.inside += running(c);
		n.kept += c.state == st_out && c.has_cpu;
		n.entrants += c.has_cpu || c.state == st_waiting ||
			      c.state == st_blocked;
	}
	n.inside_max = cpus_used_most;
	return n;
}

void chaos_lock_all() { sched_lock(); }
void chaos_unlock_all() { sched_unlock(); }

// Held since the fork: only the forking thread is left, on a CPU if it
// was inside.
void chaos_after_fork()
{
	run_list = nullptr;
	lock_holder = self.lock_depth > 0 ? &self : nullptr;
	free_cpus = ncpus;
	chaos_thread &c = self.chaos;
	c.listed = false;
	c.next = nullptr;
	if (chaos() && c.run == chaos_run() && self.inside) {
		list_in(self);
		c.state = st_running;
		c.has_cpu = true;
		free_cpus--;
	} else {
		c.state = st_left;
		c.has_cpu = false;
	}
	sched_unlock();
}

}  // namespace vkref
