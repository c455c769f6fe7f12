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
//   chaos.cpp     chaos mode's seed and its one way to decide
//   chaos_sched.cpp  chaos mode's CPUs: who runs, waits, is out or asleep
//   stall.cpp     stalls: every thread in the kernel asleep for good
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
#include <cstddef>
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

struct thread_state;

// Chaos mode's view of one thread in a run (chaos_sched.cpp): read and
// written under the scheduler's mutex, but `grant`, which the thread waits
// on.  Set afresh at its first contact with each run.
struct chaos_thread {
	std::uint32_t run;        // the run it is set up for; 0: none
	std::uint32_t place;      // in the run's order of first entry, from 1
	std::uint64_t rng;        // its stream of draws
	std::uint8_t state;       // chaos_sched.cpp's states
	std::uint8_t woke_as;     // how its sleep ended, once woken
	bool has_cpu;             // holds a CPU, or one is kept for it
	bool listed;              // on the run's list
	bool missed;              // woken, but its timeout wins
	bool wants_lock;          // takes the big lock first thing when it runs
	bool watches;             // woken, it watches the CPUs kept (its own)
	std::uint32_t grant_seen; // its grant as it fell asleep (its own)
	int hold;                 // decisions it is passed over for still
	int passed;               // decisions it was passed over at
	std::uint32_t blocked_at; // when it blocked on the big lock, in blocks
	std::uint8_t mark;        // what a decision found it: 0 none, 1, 2 held
	long long kept_since_ns;  // when a CPU was kept for it while out
	std::atomic<std::uint32_t> grant;  // moves when it is given a CPU
	thread_state *next;       // on the run's list
	// Threads it gave a CPU, to wake once it lets the mutex go.
	static constexpr int most_woken = 8;
	int waking;
	std::atomic<std::uint32_t> *to_wake[most_woken];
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
	// Whether it counts as in the kernel for a stall (stall.cpp): the
	// start it came in after with vkref_enter or hyp_schedule; 0: out.
	std::uint32_t present_in;
	chaos_thread chaos;       // chaos mode's share (chaos_sched.cpp)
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
// The count of entrants alone, for chaos mode, which keeps its own CPUs
// and counts in more only while the kernel runs.
void count_in_more();
void count_out_only();
int cpus_stop_counted();  // ends the kernel if nobody is counted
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
// The lock word alone, for chaos mode, whose waiters wait for a CPU:
// biglock_chaos at its start and stop, while the lock is free.
bool biglock_try();
void biglock_release();
void biglock_chaos(bool on);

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
// A stall's sleepers: stall_take takes every sleeper with no deadline
// off its channel, to be held there until stall_release, which has each
// return EDEADLK; the first `most_shown` of them by when they fell asleep
// are named.
struct sleeper;
struct stalled {
	static constexpr int most_shown = 6;
	struct one {
		int tid;
		const void *wchan;
		std::uintptr_t site;  // the return address of its vkref_sleep
		std::uint32_t order;
	};
	sleeper *all;
	int n, nshown;
	long long latest_ns;  // when the last of them fell asleep
	one shown[most_shown];
};
void stall_take(stalled &s);
void stall_release(stalled &s);

// --- stall.cpp ---
// A stall: every thread in the kernel asleep with no deadline.  Threads
// let in by vkref_enter or hyp_schedule count as in the kernel until they
// leave; of them, those asleep with no deadline do not count as awake,
// from when they fall asleep until a wakeup.
void stall_start();    // at a start: VKREF_STALL, the counts afresh
void stall_entered();  // vkref_enter or hyp_schedule let the thread in
void stall_left();     // it left, or ended
bool stall_counts_me();  // the calling thread counts as in the kernel
void stall_asleep();   // it falls asleep with no deadline
void stall_woken();    // such a sleeper is woken
long long stall_watch_ns();  // how often a sleeper with no deadline looks
void stall_watch();    // such a sleeper looks, and may report the stall
void stall_lock_all();
void stall_unlock_all();
void stall_after_fork();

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
// thread is counted in or asleep, so a thread that counted itself in
// reads it right.
extern std::atomic<bool> chaos_on;
inline bool chaos() { return chaos_on.load(std::memory_order_relaxed); }
// At a start, under the start's lock: the seed asked for with vkref_chaos,
// else from VKREF_CHAOS; says so on stderr.  chaos_stop at a stop.
void chaos_start(int ncpu);
void chaos_stop();
int chaos_ask(unsigned long long seed);  // for the next start
unsigned long long chaos_seed();         // 0 when off
std::uint32_t chaos_run();               // this run's number, from 1
std::uint64_t chaos_stream(std::uint32_t place);  // a place's first draws
// What is decided.  The first seven are points where the running thread
// may be held back and its CPU go to another: choice `cont` lets it go
// on.  At the next four its CPU goes to another, or is left free.  Then:
// how many decisions a thread held back is passed over for (0: none);
// whether a sleep ends at once, as if woken; whether a timeout wins over
// the wakeup that came first (1 for either).
enum class decision : std::uint8_t {
	come_in, step_out, lock, unlock, sleep, wakeup, lwp,
	leave, asleep, blocked, retake,
	hold, cut, timeout,
};
using point = decision;
constexpr unsigned most_held = 4;
// The one way chaos mode decides: one of n choices (0 when n is 0), `cont`
// (or -1) being the one that lets the running thread go on.  Under the
// scheduler's mutex; one draw from the caller's stream a call.
unsigned decide(unsigned n, int cont, decision kind);

// --- chaos_sched.cpp ---
// Called only in chaos mode, by a thread counted in for its run or asleep
// in it, under none of the kernel's locks but where said.  Out of line and
// cold: the fast paths that branch to them stay as short as without.
#define VKREF_CHAOS_PATH __attribute__((noinline, cold))
void sched_start(int ncpu);
void renew_share(chaos_thread &c, std::uint32_t run);  // for a new run
VKREF_CHAOS_PATH bool chaos_take_kept();       // take_cpu's: back to a CPU kept for it
VKREF_CHAOS_PATH bool chaos_arrive_counted();  // enter_line's, once counted in
VKREF_CHAOS_PATH void chaos_step_out();
VKREF_CHAOS_PATH void chaos_leave();           // the thread leaves, or ends inside
VKREF_CHAOS_PATH void chaos_gone();            // the thread ends outside
VKREF_CHAOS_PATH void chaos_point(point p);    // may hold the running thread back
VKREF_CHAOS_PATH void chaos_lock();
VKREF_CHAOS_PATH void chaos_unlock();
// Sleep: the thread, registered on its channel, gives its CPU up, unless
// its word `state` says it was woken (1) already (false then: it runs on).
bool chaos_fall_asleep(const std::atomic<std::uint32_t> &state);
// Waits at most `ns` (0: for ever) for a CPU: -1 if it has none yet,
// else how its sleep ended (0 or EDEADLK).
int chaos_wait_asleep(long long ns);
bool chaos_cut();             // a sleep ends at once, as if woken
bool chaos_missed();          // its timeout won over a wakeup
void chaos_time_out();        // its deadline passed: it comes back in
// A sleeper taken off its channel, under the channel's mutex: woken as
// `end` (0 or EDEADLK), or, for a wakeup before its deadline, missed if
// the timeout wins.
void chaos_woken(thread_state &t, long long deadline_ns, int end);
int chaos_busy();
int chaos_stop_cpus();
cpu_counts chaos_count();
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
