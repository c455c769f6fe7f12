/* SPDX-License-Identifier: BSD-2-Clause */
// vkref_int.h - shared between the reference kernel's files; not installed.
//
// One kernel per process.  Each file keeps one part of its state and says
// at its top what it guarantees:
//   cpus.cpp      the virtual CPUs and the line of threads waiting for one
//   biglock.cpp   the big kernel lock
//   lwps.cpp      the lwps of process 0
//   sleep.cpp     sleep and wakeup
//   lifecycle.cpp start, stop, statistics, thread exit and fork
//   fault.cpp     misuse reports
//   entry.cpp     the entry points and kernel-side enter and leave
//   chaos.cpp     chaos mode: who runs, decided from a seed
// No object here has a destructor, so nothing is torn down under threads
// that still call in while the process exits.
#ifndef VKREF_INT_H
#define VKREF_INT_H

// The kernel's own names are hidden (its fast paths then inline across its
// files); only what the public header declares is exported.
#pragma GCC visibility push(default)
#include <vesk/vkref.h>
#pragma GCC visibility pop

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace vkref {

// Every entry point leaves the host's errno as it found it, so that a
// component reads its own host call's errno after stepping back in.
struct errno_keeper {
	int saved = errno;
	errno_keeper() = default;
	errno_keeper(const errno_keeper &) = delete;
	errno_keeper &operator=(const errno_keeper &) = delete;
	~errno_keeper() { errno = saved; }
};

// What the kernel knows of one host thread.  Plain data in static TLS: the
// entry points reach it without a call, and it needs no construction or
// destruction, so a thread's first entry allocates nothing.
struct thread_state {
	bool inside;           // holds a CPU and runs kernel code
	bool watched;          // registered for the thread-exit check
	int lock_depth;        // holds on the big lock
	int refused_enters;    // hyp_schedule calls refused, not yet left
	int cpu;               // 1 + the CPU it holds or that is kept for it
	int last_cpu;          // 1 + the CPU it had last, where it looks first
	std::uint32_t kept_as; // the CPU's word as it left it, while kept
	std::uint32_t turn_end_us;  // when its turn ends; 0: not in a turn
	int turn_trips_left;   // steps out its turn still has
	struct lwp *cur;       // its current lwp
	// Sleepers it woke while holding the big lock: the host wakes them
	// once it lets the lock go, so that they do not wake to wait for it.
	int deferred_wakes;
	std::atomic<std::uint32_t> *deferred_wake[8];
	const char *fault_entry;  // the entry point whose fault is reported
	// Chaos mode's share (chaos.cpp), set up at the thread's first
	// entry in each chaos-mode run.
	std::uint32_t chaos_run;      // the run it was set up for; 0: none
	std::uint32_t chaos_steps;    // decision points passed
	std::uint32_t chaos_change[2];  // steps at which its priority drops
	std::uint64_t chaos_prio;     // its priority in the line
	std::uint64_t chaos_rng;      // its own stream
	bool chaos_woken;             // woken, and not yet counted in again
	bool chaos_for_woken;         // a wait for them decided, not yet made
	unsigned chaos_hold_octaves;  // a hold decided and not yet made
};
extern constinit thread_local thread_state self
    __attribute__((tls_model("initial-exec")));

// --- cpus.cpp ---
void cpus_start(int ncpu);
// Take a CPU for the calling thread, waiting in line if all are taken;
// false if the kernel is not running.  `counted_in`, if given, is called
// once the thread is counted as an entrant, before it waits.
bool take_cpu(void (*counted_in)() = nullptr);
// Give the thread's CPU up: to the first in line, or free.
void give_cpu();
// Stepping out for a host call, or leaving: keep the CPU for the thread's
// return, or give it up if its turn is over.
void step_out_cpu();
// Leaving the kernel: as stepping out, but while one thread alone waits,
// the CPU goes to it.
void leave_cpu();
// A thread that ends outside: the CPU kept for it, if any, goes.
void drop_kept_cpu();
// For a stop: the entrants that are not outside with a CPU kept for them,
// that is, threads inside or on their way in.
int cpus_busy();
// Takes back every kept CPU and ends the kernel if nobody is counted then.
// Returns 0 if it did, else how many were counted.
int cpus_stop();
struct cpu_counts {
	bool running;
	int ncpu, entrants, inside, kept, inside_max;
};
cpu_counts cpus_count();
bool kernel_running();
void cpus_after_fork();

// --- biglock.cpp ---
int drop_locks();          // lets every hold go; returns how many there were
void retake_locks(int n);  // takes n holds
void biglock_after_fork();

// --- lwps.cpp ---
int lwp_create(pid_t pid);          // 0, VESK_ESRCH or VESK_ENOMEM
void lwp_release_current();
enum class switch_result { done, not_alive, current_elsewhere };
switch_result lwp_switch(struct lwp *l);
pid_t lwp_pid(const struct lwp *l);
long long lwps_alive();
long long lwps_created();
// The first lwp still alive: where it was taken (the return address into
// the code that called veskuser_component_kthread, 0 if not known) and by
// which thread.  False if none is.
bool first_lwp_alive(std::uintptr_t &site, long &tid);
void lwps_start();
void lwps_lock();
void lwps_unlock();
void lwps_after_fork();

// --- sleep.cpp ---
int sleepers();
void wake_deferred();  // the host wakes the sleepers this thread deferred
void sleep_lock_all();
void sleep_unlock_all();
void sleep_after_fork();

// --- fault.cpp ---
// Reports a misuse; never called with a lock of the kernel's held.
__attribute__((format(printf, 2, 3))) void fault(const char *entry,
						  const char *fmt, ...);
// The return address into whatever called the function at address `call`
// (a component call), found on the calling thread's stack; 0 when that
// function is not on it.  Name it with vkref_site::site_name.
std::uintptr_t caller_of(std::uintptr_t call);

// --- chaos.cpp ---
// On from a start in chaos mode to the stop.  It changes only while no
// thread is counted in, so a thread that counted itself in reads it right.
extern std::atomic<bool> chaos_on;
inline bool chaos() { return chaos_on.load(std::memory_order_relaxed); }
// At a start, under the start's lock: the seed asked for with vkref_chaos,
// else from VKREF_CHAOS; says so on stderr.  chaos_stop at a stop.
void chaos_start();
void chaos_stop();
int chaos_ask(unsigned long long seed);  // for the next start
unsigned long long chaos_seed();         // 0 when off
// The decision points.  Each may hold the calling thread back a while;
// true if it will (and then chaos_hold holds it back).
enum class point { come_in, step_out, lock, unlock, sleep, wakeup, lwp };
bool chaos_point(point p);
void chaos_hold();
bool chaos_keep_cpu();  // at a step out: keep the CPU or not
bool chaos_sleep_cut();  // a sleep ends at once, as if woken
// Sleepers woken and not yet counted in again: a thread coming back in
// may be held back until they are.
void chaos_woke(int n);
void chaos_arrived();
// The line in chaos mode: waits for a grant, highest priority first.
// `take_back` gives the line a CPU kept for a thread outside.
void chaos_wait(bool (*take_back)());
void chaos_grant();
void chaos_lock_all();
void chaos_unlock_all();
void chaos_after_fork();

// --- lifecycle.cpp ---
void watch_exit();  // arms the thread-exit check for the calling thread
void note_fault();  // counts a report

// --- entry.cpp ---
// True if the calling thread is inside; else reports why not.
bool check_inside(const char *entry);
// The table to install; vkref_hyperup gives the one for direct calls.
const struct veskuser_hyperup &entry_points();
// The installed table's hyp_backend_schedule, whose frame on the stack
// says that veskuser_component_schedule made the call.
void installed_backend_schedule(int nlocks, void *interlock);

}  // namespace vkref

#endif  // VKREF_INT_H
