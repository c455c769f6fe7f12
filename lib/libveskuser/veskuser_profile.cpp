// Profile mode: entry points directly in front of the kernel's that time
// each stretch out of the kernel and each thread-context call, keyed by
// the component's call site, fire the `veskuser` USDT probes, and forward
// every call unchanged.  Nothing here is reached unless profile mode was
// asked for; the component module does not know it exists.
//
// Invariant: a record is written by one thread at a time, its owner, with
// no lock, and with no allocation after the thread's first profiled call;
// anyone may read it at any time.  Every word
// that is read while it may be written is an atomic no wider than the
// target's lock-free atomics (64-bit counters are two 32-bit halves where
// 64-bit atomics need libatomic), and each site's figures change under
// its own sequence counter, so a reader takes a consistent copy or tries
// again.  Records are never freed: when a thread ends its record is
// handed to the next new thread, which adds to what it holds, so the
// report always sees what ended threads did.

#include <vesk/veskuser_component.h>

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <unwind.h>

#include "veskuser_int.h"

#ifdef VESKUSER_HAVE_SDT
#include <sys/sdt.h>
#define VESKUSER_PROBE0(name) STAP_PROBE(veskuser, name)
#define VESKUSER_PROBE1(name, a) STAP_PROBE1(veskuser, name, a)
#define VESKUSER_PROBE2(name, a, b) STAP_PROBE2(veskuser, name, a, b)
#else
#define VESKUSER_PROBE0(name) ((void)0)
#define VESKUSER_PROBE1(name, a) ((void)(a))
#define VESKUSER_PROBE2(name, a, b) ((void)(a), (void)(b))
#endif

namespace {

// --- What is kept ---

// Bucket 0 holds 0 ns, bucket k holds [2^(k-1), 2^k) ns, and the last one
// everything from 2^(nbuckets-2) ns (about 73 minutes) up.
constexpr int nbuckets = 44;
// Sites one thread's record holds; calls at further sites are counted as
// lost.
constexpr uint32_t sites_per_record = 32;
// lwps a thread follows at once, from veskuser_component_kthread to the
// release, so that the release is counted at the site that took the lwp.
constexpr int followed_lwps = 8;

enum kind : uint8_t { k_stretch, k_kthread, k_curlwp, k_switchlwp, k_release };
const char *const call_names[] = {"unschedule", "kthread", "curlwp",
				  "switchlwp", "release"};

template <class T> T peek(const T &v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
template <class T> void put(T &v, T x) { __atomic_store_n(&v, x, __ATOMIC_RELEASE); }

// A 64-bit figure with one writer.  Release stores and acquire loads order
// it against the site's sequence counter without fences.
#if __GCC_ATOMIC_LLONG_LOCK_FREE == 2
struct wide {
	alignas(8) uint64_t v;
	uint64_t get() const { return peek(v); }
	uint64_t own() const { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
	void set(uint64_t x) { put(v, x); }
};
#else
struct wide {
	uint32_t lo, hi;
	uint64_t get() const
	{
		const uint64_t l = peek(lo);
		return static_cast<uint64_t>(peek(hi)) << 32 | l;
	}
	uint64_t own() const
	{
		return static_cast<uint64_t>(__atomic_load_n(&hi, __ATOMIC_RELAXED)) << 32 |
		       __atomic_load_n(&lo, __ATOMIC_RELAXED);
	}
	void set(uint64_t x)
	{
		put(lo, static_cast<uint32_t>(x));
		put(hi, static_cast<uint32_t>(x >> 32));
	}
};
#endif

// One call site's figures.  [0] is the time outside the kernel (for a
// stretch) or in the call (for a thread-context call); [1] the time to get
// back in (stretches only).  The count is the sum of hist[0].
struct site {
	uint32_t seq;       // odd while the owner changes the figures
	uintptr_t pc;       // set once, before the record's nsites counts it
	uint8_t kind;
	int32_t locks_max;  // the most locks a stretch carried
	wide total[2], max[2];
	wide hist[2][nbuckets];
	wide made, freed;   // lwps created here, and released from here
};

struct followed {
	struct lwp *l;
	bool known;         // l was seen through veskuser_component_curlwp
	uint8_t site;       // the kthread site that took it
};
// Where the site's return address lies, from the profiling entry point's
// CFA, for the calls that entered it at `ra`: the frames in between are
// the library's own and of fixed size, so a walk that tells the place for
// certain serves every later call from there.
struct shortcut {
	uintptr_t ra;
	uintptr_t offset;
	uint8_t tries;      // walks that could not tell the place
	bool on;            // the place is known
	bool off;           // not found in time, or once found wrong: walk
};
// Walks that may fail to tell the place before the shortcut is given up.
constexpr uint8_t shortcut_tries = 8;
constexpr int shortcuts = 8;
// A full walk checks the shortcut once in this many calls.
constexpr uint32_t check_every = 64;

// What only the record's owner reads, kept here rather than in static TLS;
// a new owner starts it afresh.
struct owner_state {
	int8_t current;     // the followed lwp that is current, or -1
	uint8_t nfollowed;
	followed lwps[followed_lwps];
	uint8_t ncuts;
	uint32_t since_check;
	shortcut cuts[shortcuts];
};

struct record {
	record *next;       // every record, newest first; set before it is
			    // published and never again
	uint32_t owned;     // 1 while a thread writes it
	uint32_t nsites;
	site sites[sites_per_record];
	owner_state own;
};

// The calling thread's own state; no other thread reads it.  Plain data,
// so that thread_local needs no C++ runtime to build or destroy it.
struct thread_state {
	record *rec;        // null until the thread's first profiled call
	bool unprofiled;    // no record could be had for it
	bool out;           // a stretch is open
	int out_site;       // its site, or -1 when it is not recorded
	uint64_t out_at;
	uint64_t call_at;   // the thread-context call in progress
	int call_site;
	bool call_made;     // its kthread made an lwp
	int freed_from;     // its release released an lwp taken there
	uint32_t last;      // the site found last, tried first
};
// Initial-exec: static TLS, reached without a call.
thread_local thread_state self __attribute__((tls_model("initial-exec")));

thread_state fresh()
{
	thread_state t = {};
	t.out_site = t.call_site = t.freed_from = -1;
	return t;
}

// Shared; set up by the first install or veskuser_profile_enable, then
// changed only by atomics.
struct veskuser_hyperup kernel;  // the entry points behind ours
bool wanted;                     // once set, for the process
bool active;
bool set_up;
pthread_key_t exit_key;
record *records;
unsigned long threads_seen, threads_unprofiled, calls_lost;
#ifndef VESKUSER_STATIC
uintptr_t own_text, own_text_size;  // the shared object's code
#endif

uint64_t now()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000000u +
	       static_cast<uint64_t>(ts.tv_nsec);
}

int bucket_of(uint64_t ns)
{
	const int b = ns == 0 ? 0 : 64 - __builtin_clzll(ns);
	return b < nbuckets ? b : nbuckets - 1;
}

// --- Finding the call site ---

// The first frame that is not the library's own is the component's: in
// the shared library, the frames whose code lies in its text.  In a static
// build the component's code and the library's share one text, so the
// site is the frame above the component function that made the call; that
// frame is always there, as the seven calls make these kernel calls in
// the middle of their bodies, never as tail calls.
struct walk {
	uintptr_t pc, cfa;  // the site, and the top of its frame
	uintptr_t component;
	int frames;
	bool above;
};

// The top of a frame: its CFA, or where ARM's unwinder gives none, the
// stack pointer its caller had, which the frame's own saved registers lie
// below.
uintptr_t frame_top(struct _Unwind_Context *ctx)
{
#if defined(__ARM_EABI_UNWINDER__)
	return _Unwind_GetGR(ctx, 13);
#else
	return _Unwind_GetCFA(ctx);
#endif
}

_Unwind_Reason_Code step(struct _Unwind_Context *ctx, void *arg)
{
	walk &w = *static_cast<walk *>(arg);
	const uintptr_t ip = _Unwind_GetIP(ctx);
#ifdef VESKUSER_STATIC
	if (w.above) {
		w.pc = ip;
		w.cfa = frame_top(ctx);
		return _URC_END_OF_STACK;
	}
	uintptr_t start = _Unwind_GetRegionStart(ctx);
#if defined(__arm__)
	start &= ~uintptr_t{1};
#endif
	w.above = start == w.component;
#else
	(void)w.component;
	if (ip - own_text >= own_text_size) {
		w.pc = ip;
		w.cfa = frame_top(ctx);
		return _URC_END_OF_STACK;
	}
#endif
	return ++w.frames < 12 ? _URC_NO_REASON : _URC_END_OF_STACK;
}

template <class F> uintptr_t address_of(F *f)
{
	uintptr_t a = reinterpret_cast<uintptr_t>(f);
#if defined(__arm__)
	a &= ~uintptr_t{1};
#endif
	return a;
}

// A return address as the unwinder gives it (without ARM's Thumb bit).
uintptr_t code_address(uintptr_t a)
{
#if defined(__arm__)
	a &= ~uintptr_t{1};
#endif
	return a;
}

// Reads and searches live frames of the calling thread's own stack, which
// the address sanitizer would take for its locals' redzones.
__attribute__((no_sanitize("address"))) uintptr_t word_at(uintptr_t at)
{
	uintptr_t v;
	memcpy(&v, reinterpret_cast<const void *>(at), sizeof v);
	return v;
}

// True if exactly one word from `from` to `to` holds `value`, at `at`.
// The site's own return address is always there, where the component
// function saved it; a register may have left a copy beside it, and then
// which is which cannot be told from this walk.
__attribute__((no_sanitize("address"))) bool only_word(uintptr_t from,
						       uintptr_t to,
						       uintptr_t value,
						       uintptr_t &at)
{
	int found = 0;
	for (uintptr_t p = from; p + sizeof(uintptr_t) <= to; p += sizeof(uintptr_t))
		if (code_address(word_at(p)) == value && found++ == 0)
			at = p;
	return found == 1;
}

// The site of the component call that entered the profiling entry point
// whose return address and CFA these are; 0 when no component frame is
// found.
uintptr_t call_site(owner_state &t, uintptr_t component, void *ra_, void *cfa_)
{
	const auto ra = reinterpret_cast<uintptr_t>(ra_);
	const auto cfa = reinterpret_cast<uintptr_t>(cfa_);
	shortcut *cut = nullptr;
	for (int i = 0; i < t.ncuts; i++)
		if (t.cuts[i].ra == ra)
			cut = &t.cuts[i];
	if (cut != nullptr && cut->on && ++t.since_check % check_every != 0)
		return code_address(word_at(cfa + cut->offset));

	const int saved = errno;
	walk w = {0, 0, component, 0, false};
	_Unwind_Backtrace(step, &w);
	errno = saved;
	if (cut == nullptr && t.ncuts < shortcuts) {
		cut = &t.cuts[t.ncuts++];
		*cut = {ra, 0, 0, false, false};
	}
	if (cut == nullptr || cut->off)
		return w.pc;
	// The site's return address lies in the library's frames, between the
	// entry point's CFA and the top of the site's frame: a few hundred
	// bytes, and never more than the bound.
	const uintptr_t to = w.cfa + 2 * sizeof(uintptr_t);
	uintptr_t at = 0;
	const bool told = w.pc != 0 && to > cfa && to - cfa <= 4096 &&
			  only_word(cfa, to, w.pc, at);
	if (cut->on) {
		cut->off = !told || at - cfa != cut->offset;
		cut->on = !cut->off;
	} else if (told) {
		cut->offset = at - cfa;
		cut->on = true;
	} else {
		cut->off = ++cut->tries == shortcut_tries;
	}
	return w.pc;
}


#ifndef VESKUSER_STATIC
int find_own_text(struct dl_phdr_info *info, size_t, void *)
{
	const uintptr_t here = address_of(step);
	for (int i = 0; i < info->dlpi_phnum; i++) {
		const ElfW(Phdr) &ph = info->dlpi_phdr[i];
		const uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
		if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0 &&
		    here - lo < ph.p_memsz) {
			own_text = lo;
			own_text_size = ph.p_memsz;
			return 1;
		}
	}
	return 0;
}
#endif

// --- The records ---

record *claim()
{
	for (record *r = peek(records); r != nullptr; r = r->next) {
		uint32_t free = 0;
		if (__atomic_load_n(&r->owned, __ATOMIC_RELAXED) == 0 &&
		    __atomic_compare_exchange_n(&r->owned, &free, 1u, false,
						__ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED))
			return r;
	}
	auto *r = static_cast<record *>(calloc(1, sizeof(record)));
	if (r == nullptr)
		return nullptr;
	r->owned = 1;
	r->next = __atomic_load_n(&records, __ATOMIC_RELAXED);
	while (!__atomic_compare_exchange_n(&records, &r->next, r, true,
					    __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
	}
	return r;
}

// The thread's end: its record goes back for the next new thread, with
// everything it counted.
void thread_ended(void *p)
{
	auto *r = static_cast<record *>(p);
	if (self.rec == r)
		self = fresh();
	put(r->owned, 0u);
}

// The calling thread's record, or null (and the call counted as lost).
record *mine(thread_state &t)
{
	if (t.rec == nullptr && !t.unprofiled) {
		const int saved = errno;
		t.last = 0;
		t.rec = claim();
		if (t.rec == nullptr) {
			t.unprofiled = true;
			__atomic_fetch_add(&threads_unprofiled, 1ul, __ATOMIC_RELAXED);
		} else {
			t.rec->own = owner_state{};
			t.rec->own.current = -1;
			__atomic_fetch_add(&threads_seen, 1ul, __ATOMIC_RELAXED);
			(void)pthread_setspecific(exit_key, t.rec);
		}
		errno = saved;
	}
	if (t.rec == nullptr)
		__atomic_fetch_add(&calls_lost, 1ul, __ATOMIC_RELAXED);
	return t.rec;
}

// The slot in the thread's record of the site of a call of `component`,
// which entered the profiling entry point at `ra` with `cfa`, made on
// first use; -1 (and the call counted as lost) when the record is full or
// there is none.
int slot_of(thread_state &t, uintptr_t component, void *ra, void *cfa, uint8_t k)
{
	record *r = mine(t);
	if (r == nullptr)
		return -1;
	const uintptr_t pc = call_site(r->own, component, ra, cfa);
	const uint32_t n = r->nsites;  // written only by this thread
	if (t.last < n && r->sites[t.last].pc == pc && r->sites[t.last].kind == k)
		return static_cast<int>(t.last);
	for (uint32_t i = 0; i < n; i++)
		if (r->sites[i].pc == pc && r->sites[i].kind == k)
			return static_cast<int>(t.last = i);
	if (n == sites_per_record) {
		__atomic_fetch_add(&calls_lost, 1ul, __ATOMIC_RELAXED);
		return -1;
	}
	site &s = r->sites[n];
	s.pc = pc;
	s.kind = k;
	put(s.locks_max, INT32_MIN);
	put(r->nsites, n + 1);
	return static_cast<int>(t.last = n);
}

// In a profiling entry point: the slot of the site of the component call
// that made it.
#define VESKUSER_SLOT(t, component, k)                                      \
	slot_of(t, address_of(component), __builtin_return_address(0),      \
		__builtin_dwarf_cfa(), k)

void begin(site &s) { __atomic_store_n(&s.seq, s.seq + 1, __ATOMIC_RELAXED); }
void end(site &s) { put(s.seq, s.seq + 1); }

void add_time(site &s, int which, uint64_t ns)
{
	s.total[which].set(s.total[which].own() + ns);
	if (ns > s.max[which].own())
		s.max[which].set(ns);
	wide &b = s.hist[which][bucket_of(ns)];
	b.set(b.own() + 1);
}

void add_one(wide &w) { w.set(w.own() + 1); }

// --- The profiling entry points ---

void prof_backend_unschedule(int zero, int *nlocks, void *interlock)
{
	kernel.hyp_backend_unschedule(zero, nlocks, interlock);
	VESKUSER_PROBE1(unschedule, *nlocks);
	// Outside now: the walk costs the component, not the kernel.
	thread_state &t = self;
	if (!t.out) {
		t.out_site = VESKUSER_SLOT(t, veskuser_component_unschedule,
					   k_stretch);
		t.out = true;
		t.out_at = now();
	}
}

void prof_backend_schedule(int nlocks, void *interlock)
{
	const uint64_t in_at = now();
	VESKUSER_PROBE1(schedule, nlocks);
	kernel.hyp_backend_schedule(nlocks, interlock);
	const uint64_t wait = now() - in_at;
	VESKUSER_PROBE2(schedule__done, nlocks, wait);
	thread_state &t = self;
	if (t.out) {
		t.out = false;
		if (t.out_site >= 0) {
			site &s = t.rec->sites[t.out_site];
			begin(s);
			add_time(s, 0, in_at - t.out_at);
			add_time(s, 1, wait);
			if (nlocks > s.locks_max)
				put(s.locks_max, static_cast<int32_t>(nlocks));
			end(s);
		}
	}
}

// A thread-context call is hyp_schedule, the operation, hyp_unschedule:
// timed from the first to the end of the last, at the operation's site.
void prof_schedule()
{
	self.call_at = now();
	self.call_site = -1;
	self.freed_from = -1;
	self.call_made = false;
	kernel.hyp_schedule();
}

void prof_unschedule()
{
	kernel.hyp_unschedule();
	thread_state &t = self;
	if (t.call_site >= 0) {
		const uint64_t took = now() - t.call_at;
		site &s = t.rec->sites[t.call_site];
		begin(s);
		add_time(s, 0, took);
		if (t.call_made)
			add_one(s.made);
		end(s);
		t.call_site = -1;
	}
	if (t.freed_from >= 0) {
		site &from = t.rec->sites[t.freed_from];
		begin(from);
		add_one(from.freed);
		end(from);
		t.freed_from = -1;
	}
}

int prof_lwproc_newlwp(pid_t pid)
{
	thread_state &t = self;
	t.call_site = VESKUSER_SLOT(t, veskuser_component_kthread, k_kthread);
	const int rc = kernel.hyp_lwproc_newlwp(pid);
	VESKUSER_PROBE0(kthread);
	if (rc == 0 && t.call_site >= 0) {
		owner_state &o = t.rec->own;
		t.call_made = true;
		if (o.nfollowed < followed_lwps) {
			o.current = static_cast<int8_t>(o.nfollowed);
			o.lwps[o.nfollowed++] = {nullptr, false,
						 static_cast<uint8_t>(t.call_site)};
		} else {
			o.current = -1;
		}
	}
	return rc;
}

struct lwp *prof_lwproc_curlwp()
{
	thread_state &t = self;
	t.call_site = VESKUSER_SLOT(t, veskuser_component_curlwp, k_curlwp);
	struct lwp *const l = kernel.hyp_lwproc_curlwp();
	VESKUSER_PROBE1(curlwp, l);
	if (t.rec != nullptr) {
		owner_state &o = t.rec->own;
		if (o.current >= 0 && !o.lwps[o.current].known)
			o.lwps[o.current] = {l, true, o.lwps[o.current].site};
	}
	return l;
}

void prof_lwproc_switch(struct lwp *l)
{
	thread_state &t = self;
	t.call_site = VESKUSER_SLOT(t, veskuser_component_switchlwp, k_switchlwp);
	VESKUSER_PROBE1(switchlwp, l);
	kernel.hyp_lwproc_switch(l);
	if (t.rec != nullptr) {
		owner_state &o = t.rec->own;
		o.current = -1;
		for (int i = 0; i < o.nfollowed; i++)
			if (o.lwps[i].known && o.lwps[i].l == l)
				o.current = static_cast<int8_t>(i);
	}
}

void prof_lwproc_release()
{
	thread_state &t = self;
	t.call_site = VESKUSER_SLOT(t, veskuser_component_kthread_release, k_release);
	VESKUSER_PROBE0(kthread__release);
	kernel.hyp_lwproc_release();
	if (t.rec != nullptr && t.rec->own.current >= 0) {
		owner_state &o = t.rec->own;
		t.freed_from = o.lwps[o.current].site;
		o.lwps[o.current] = o.lwps[--o.nfollowed];
		o.current = -1;
	}
}

// --- The report ---

struct figures {
	uintptr_t pc;
	uint8_t kind;
	int32_t locks_max;
	uint64_t count, total[2], max[2], made, freed;
	uint64_t hist[2][nbuckets];
};

// A consistent copy of one site, or after many tries against a busy
// owner the last one taken (each figure still whole).
void copy_site(const site &s, figures &f)
{
	for (int tries = 0;; tries++) {
		const uint32_t before = peek(s.seq);
		f.pc = s.pc;
		f.kind = s.kind;
		f.locks_max = peek(s.locks_max);
		f.count = 0;
		for (int w = 0; w < 2; w++) {
			f.total[w] = s.total[w].get();
			f.max[w] = s.max[w].get();
			for (int b = 0; b < nbuckets; b++)
				f.hist[w][b] = s.hist[w][b].get();
		}
		for (int b = 0; b < nbuckets; b++)
			f.count += f.hist[0][b];
		f.made = s.made.get();
		f.freed = s.freed.get();
		if (((before & 1) == 0 && peek(s.seq) == before) || tries == 10000)
			return;
		if (tries % 64 == 63)
			sched_yield();
	}
}

void merge(figures &into, const figures &f)
{
	into.count += f.count;
	into.made += f.made;
	into.freed += f.freed;
	if (f.locks_max > into.locks_max)
		into.locks_max = f.locks_max;
	for (int w = 0; w < 2; w++) {
		into.total[w] += f.total[w];
		if (f.max[w] > into.max[w])
			into.max[w] = f.max[w];
		for (int b = 0; b < nbuckets; b++)
			into.hist[w][b] += f.hist[w][b];
	}
}

// Every site of every record, merged by (pc, kind); null on ENOMEM.
figures *gather(size_t &n)
{
	size_t cap = 16;
	n = 0;
	auto *all = static_cast<figures *>(malloc(cap * sizeof(figures)));
	auto *one = static_cast<figures *>(malloc(sizeof(figures)));
	if (all == nullptr || one == nullptr) {
		free(all);
		free(one);
		return nullptr;
	}
	for (const record *r = peek(records); r != nullptr; r = r->next) {
		const uint32_t used = peek(r->nsites);
		for (uint32_t i = 0; i < used; i++) {
			copy_site(r->sites[i], *one);
			size_t j = 0;
			while (j < n && (all[j].pc != one->pc || all[j].kind != one->kind))
				j++;
			if (j < n) {
				merge(all[j], *one);
				continue;
			}
			if (n == cap) {
				auto *more = static_cast<figures *>(
				    realloc(all, 2 * cap * sizeof(figures)));
				if (more == nullptr) {
					free(all);
					free(one);
					return nullptr;
				}
				all = more;
				cap *= 2;
			}
			all[n++] = *one;
		}
	}
	free(one);
	return all;
}

// p (of 100) of the stretches took at most this: the top of the bucket
// where that share is reached, or the longest, if shorter.
uint64_t percentile(const figures &f, int w, unsigned p)
{
	const uint64_t need = (f.count * p + 99) / 100;
	uint64_t seen = 0;
	for (int b = 0; b < nbuckets - 1; b++) {
		seen += f.hist[w][b];
		if (seen >= need && seen > 0) {
			const uint64_t top = b == 0 ? 0 : (uint64_t{1} << b) - 1;
			return top < f.max[w] ? top : f.max[w];
		}
	}
	return f.max[w];
}

// The report's text, built in a growing buffer.
struct text {
	char *buf;
	size_t len, cap;
	bool failed;

	void add(const char *s, size_t n)
	{
		if (failed)
			return;
		if (len + n > cap) {
			size_t want = cap * 2 > len + n ? cap * 2 : len + n;
			auto *more = static_cast<char *>(realloc(buf, want));
			if (more == nullptr) {
				failed = true;
				return;
			}
			buf = more;
			cap = want;
		}
		memcpy(buf + len, s, n);
		len += n;
	}
	void add(const char *s) { add(s, strlen(s)); }
	__attribute__((format(printf, 2, 3))) void addf(const char *fmt, ...)
	{
		char line[256];
		va_list ap;
		va_start(ap, fmt);
		const int n = vsnprintf(line, sizeof line, fmt, ap);
		va_end(ap);
		if (n > 0)
			add(line, static_cast<size_t>(n) < sizeof line
				      ? static_cast<size_t>(n)
				      : sizeof line - 1);
	}
	// A cell of `width` columns: UTF-8 counted by characters.
	void cell(const char *s, int width, bool right)
	{
		int cols = 0;
		for (const char *p = s; *p != '\0'; p++)
			cols += (static_cast<unsigned char>(*p) & 0xc0) != 0x80;
		if (!right)
			add(s);
		for (; cols < width; cols++)
			add(" ", 1);
		if (right)
			add(s);
	}
};

const char ellipsis[] = "\xe2\x80\xa6";  // …

// A duration with its unit, three figures: 812ns, 1.05µs, 10.5ms, 3.20s.
void duration(char *out, size_t size, uint64_t ns)
{
	if (ns < 1000) {
		snprintf(out, size, "%uns", static_cast<unsigned>(ns));
		return;
	}
	const char *unit = "s";
	double v = static_cast<double>(ns) / 1e9;
	if (ns < 1000000) {
		unit = "\xc2\xb5s";  // µs
		v = static_cast<double>(ns) / 1e3;
	} else if (ns < 1000000000) {
		unit = "ms";
		v = static_cast<double>(ns) / 1e6;
	}
	snprintf(out, size, v < 9.995 ? "%.2f%s" : v < 99.95 ? "%.1f%s" : "%.0f%s",
		 v, unit);
}

void add_duration(text &t, uint64_t ns, int width)
{
	char d[24];
	duration(d, sizeof d, ns);
	t.cell(" ", 1, false);
	t.cell(d, width - 1, true);
}

void add_count(text &t, uint64_t n, int width)
{
	char d[24];
	snprintf(d, sizeof d, " %llu", static_cast<unsigned long long>(n));
	t.cell(d, width, true);
}

// "function+0xoffset (object)", or "0xoffset (object)" where the object
// has no symbol for it, shortened with … to `width` columns.
void add_site(text &t, uintptr_t pc, int width)
{
	char name[160] = "?", object[64] = "?";
	uintptr_t off = pc;
	Dl_info info;
	if (pc != 0 && dladdr(reinterpret_cast<void *>(pc - 1), &info) != 0) {
		const char *file = info.dli_fname;
		if (file == nullptr || *file == '\0')
			file = program_invocation_short_name;
		const char *slash = strrchr(file, '/');
		snprintf(object, sizeof object, "%s", slash ? slash + 1 : file);
		if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
			snprintf(name, sizeof name, "%s", info.dli_sname);
			off = pc - reinterpret_cast<uintptr_t>(info.dli_saddr);
		} else {
			name[0] = '\0';
			off = pc - reinterpret_cast<uintptr_t>(info.dli_fbase);
		}
	}
	char tail[96];
	snprintf(tail, sizeof tail, "%s0x%lx (%s)", name[0] != '\0' ? "+" : "",
		 static_cast<unsigned long>(off), object);
	const int tail_len = static_cast<int>(strlen(tail));
	const int room = width - tail_len;  // for the name
	char s[256];
	if (static_cast<int>(strlen(name)) <= room) {
		snprintf(s, sizeof s, "%s%s", name, tail);
	} else if (room >= 2) {
		snprintf(s, sizeof s, "%.*s%s%s", room - 1, name, ellipsis, tail);
	} else {
		// The object name alone is too long: keep the start of the site.
		snprintf(s, sizeof s, "%s%s", name, tail);
		s[width - 1] = '\0';
		strcat(s, ellipsis);
	}
	t.cell(s, width, false);
}

int by_outside(const void *a, const void *b)
{
	const auto &x = *static_cast<const figures *>(a);
	const auto &y = *static_cast<const figures *>(b);
	// Stretches first, then the thread-context calls, each by total time.
	const bool xs = x.kind == k_stretch, ys = y.kind == k_stretch;
	if (xs != ys)
		return xs ? -1 : 1;
	if (x.total[0] != y.total[0])
		return x.total[0] < y.total[0] ? 1 : -1;
	return x.pc < y.pc ? -1 : x.pc > y.pc;
}

int by_held(const void *a, const void *b)
{
	const auto &x = *static_cast<const figures *>(a);
	const auto &y = *static_cast<const figures *>(b);
	const uint64_t hx = x.made - x.freed, hy = y.made - y.freed;
	if (hx != hy)
		return hx < hy ? 1 : -1;
	if (x.made != y.made)
		return x.made < y.made ? 1 : -1;
	return x.pc < y.pc ? -1 : x.pc > y.pc;
}

constexpr size_t top = 20;
constexpr int site_w = 39, call_site_w = 39, count_w = 8, time_w = 7;

// The column heads of a table: the site (when site_width is not 0), a
// count, then durations.
void heading(text &t, int site_width, const char *count, const char *a,
	     const char *b, const char *c, const char *d)
{
	if (site_width > 0)
		t.cell("site", site_width, false);
	t.cell(count, count_w, true);
	const char *const heads[] = {a, b, c, d};
	for (const char *h : heads)
		if (h != nullptr)
			t.cell(h, time_w, true);
}

// A site, its count, and the total, p50, p99 and max of figure w.
void stretch_row(text &t, const figures &f, int w)
{
	add_site(t, f.pc, site_w);
	add_count(t, f.count, count_w);
	add_duration(t, f.total[w], time_w);
	add_duration(t, percentile(f, w, 50), time_w);
	add_duration(t, percentile(f, w, 99), time_w);
	add_duration(t, f.max[w], time_w);
}

void stretch_tables(text &t, const figures *all, size_t nstretch, figures &sum)
{
	if (nstretch == 0)
		return;
	const size_t shown = nstretch < top ? nstretch : top;
	t.addf("\nout of the kernel: %zu of %zu site(s), by total time outside\n",
	       shown, nstretch);
	heading(t, site_w, "count", "total", "p50", "p99", "max");
	t.cell("lks", 4, true);
	t.add("\n");
	for (size_t i = 0; i < shown; i++) {
		stretch_row(t, all[i], 0);
		char l[16];
		snprintf(l, sizeof l, " %d", static_cast<int>(all[i].locks_max));
		t.cell(l, 4, true);
		t.add("\n");
	}
	t.add("\ngetting back in (the kernel's hyp_backend_schedule), same sites\n");
	heading(t, site_w, "count", "total", "p50", "p99", "max");
	t.add("\n");
	for (size_t i = 0; i < shown; i++) {
		stretch_row(t, all[i], 1);
		t.add("\n");
	}
	for (size_t i = 0; i < nstretch; i++)
		merge(sum, all[i]);
}

void call_tables(text &t, figures *calls, size_t ncalls, figures &sum)
{
	if (ncalls == 0)
		return;
	const size_t shown = ncalls < top ? ncalls : top;
	t.addf("\nthread-context calls: %zu of %zu site(s), by total time in "
	       "the call\n", shown, ncalls);
	t.cell("site", call_site_w, false);
	t.cell(" call", 11, false);
	heading(t, 0, "count", "total", "p50", "max", nullptr);
	t.add("\n");
	for (size_t i = 0; i < shown; i++) {
		const figures &f = calls[i];
		add_site(t, f.pc, call_site_w);
		t.add(" ");
		t.cell(call_names[f.kind], 10, false);
		add_count(t, f.count, count_w);
		add_duration(t, f.total[0], time_w);
		add_duration(t, percentile(f, 0, 50), time_w);
		add_duration(t, f.max[0], time_w);
		t.add("\n");
	}
	for (size_t i = 0; i < ncalls; i++)
		merge(sum, calls[i]);

	// lwps, by the site of the veskuser_component_kthread that took them.
	size_t takers = 0;
	for (size_t i = 0; i < ncalls; i++)
		if (calls[i].made > 0)
			calls[takers++] = calls[i];
	if (takers == 0)
		return;
	qsort(calls, takers, sizeof *calls, by_held);
	const size_t shown_takers = takers < top ? takers : top;
	t.addf("\nlwps: %zu of %zu kthread site(s), by lwps still held\n",
	       shown_takers, takers);
	t.cell("site", site_w, false);
	t.cell("created", count_w + 1, true);
	t.cell("released", count_w + 1, true);
	t.cell("held", count_w + 1, true);
	t.add("\n");
	for (size_t i = 0; i < shown_takers; i++) {
		const figures &f = calls[i];
		add_site(t, f.pc, site_w);
		add_count(t, f.made, count_w + 1);
		add_count(t, f.freed, count_w + 1);
		add_count(t, f.made - f.freed, count_w + 1);
		t.add("\n");
	}
}

int write_all(int fd, const char *p, size_t n)
{
	// A closed pipe is an error to return, not a signal to die of.
	sigset_t pipe_only, old;
	sigemptyset(&pipe_only);
	sigaddset(&pipe_only, SIGPIPE);
	sigset_t pending;
	sigpending(&pending);
	const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
	pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
	int error = 0;
	while (n > 0) {
		const ssize_t w = write(fd, p, n);
		if (w < 0) {
			if (errno == EINTR)
				continue;
			error = errno;
			break;
		}
		p += w;
		n -= static_cast<size_t>(w);
	}
	if (error == EPIPE && !was_pending) {
		const struct timespec zero = {0, 0};
		(void)sigtimedwait(&pipe_only, nullptr, &zero);
	}
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	return error;
}

int report(int fd)
{
	if (fd < 0)
		return EBADF;
	size_t n = 0;
	figures *all = gather(n);
	if (all == nullptr)
		return ENOMEM;
	text t = {nullptr, 0, 0, false};
	qsort(all, n, sizeof *all, by_outside);
	size_t nstretch = 0;
	while (nstretch < n && all[nstretch].kind == k_stretch)
		nstretch++;

	t.addf("veskuser profile: %s, %lu thread(s); times in ns, \xc2\xb5s, ms "
	       "or s as marked\n"
	       "p50, p99: top of the power-of-two range they fall in; lks: most "
	       "locks carried\n",
	       peek(active) ? "on" : "off", peek(threads_seen));
	figures out = {}, calls = {};
	out.locks_max = INT32_MIN;
	stretch_tables(t, all, nstretch, out);
	call_tables(t, all + nstretch, n - nstretch, calls);
	char outside[24], back_in[24], in_calls[24];
	duration(outside, sizeof outside, out.total[0]);
	duration(back_in, sizeof back_in, out.total[1]);
	duration(in_calls, sizeof in_calls, calls.total[0]);
	t.addf("\ntotal: %llu stretches, %s out, %s back in; %llu calls, %s; "
	       "%llu lwps held\n",
	       static_cast<unsigned long long>(out.count), outside, back_in,
	       static_cast<unsigned long long>(calls.count), in_calls,
	       static_cast<unsigned long long>(calls.made - calls.freed));
	const unsigned long unprofiled = peek(threads_unprofiled),
			    lost = peek(calls_lost);
	if (unprofiled > 0 || lost > 0)
		t.addf("lost: %lu call(s), on %lu thread(s) left unprofiled for "
		       "want of memory\n      or at sites past the %u that one "
		       "thread keeps\n", lost, unprofiled,
		       static_cast<unsigned>(sites_per_record));
	free(all);
	int error = t.failed ? ENOMEM : write_all(fd, t.buf, t.len);
	free(t.buf);
	return error;
}

void report_at_exit() { (void)report(STDERR_FILENO); }

const struct veskuser_hyperup profiling = {
    .hyp_schedule = prof_schedule,
    .hyp_unschedule = prof_unschedule,
    .hyp_backend_unschedule = prof_backend_unschedule,
    .hyp_backend_schedule = prof_backend_schedule,
    .hyp_lwproc_switch = prof_lwproc_switch,
    .hyp_lwproc_release = prof_lwproc_release,
    .hyp_lwproc_rfork = nullptr,
    .hyp_lwproc_newlwp = prof_lwproc_newlwp,
    .hyp_lwproc_curlwp = prof_lwproc_curlwp,
    .hyp_syscall = nullptr,
    .hyp_lwpexit = nullptr,
    .hyp_execnotify = nullptr,
    .hyp_getpid = nullptr,
    .hyp__extra = {},
};

int set_up_once()
{
	if (set_up)
		return 0;
#ifndef VESKUSER_STATIC
	dl_iterate_phdr(find_own_text, nullptr);
#endif
	if (const int rc = pthread_key_create(&exit_key, thread_ended))
		return rc;
	if (atexit(report_at_exit) != 0) {
		pthread_key_delete(exit_key);
		return ENOMEM;
	}
	set_up = true;
	return 0;
}

}  // namespace

extern "C" {

void veskuser__profile_install(struct veskuser_hyperup *table)
{
	const int saved = errno;
	if (!wanted &&
	    veskuser__switch("VESKUSER_PROFILE", false, "profile mode")) {
		if (const int rc = set_up_once()) {
			char line[128];
			const int n = snprintf(line, sizeof line,
					       "veskuser: profile mode cannot "
					       "be set up (%s); it is off\n",
					       strerror(rc));
			if (n > 0)
				(void)!write(STDERR_FILENO, line,
					     static_cast<size_t>(n));
		} else {
			wanted = true;
		}
	}
	__atomic_store_n(&active, wanted, __ATOMIC_RELAXED);
	if (wanted)
		veskuser__stand_in_front(table, &profiling, &kernel);
	errno = saved;
}

int veskuser_profile_enable(void)
{
	const int saved = errno;
	const int rc = set_up_once();
	if (rc == 0)
		wanted = true;
	errno = saved;
	return rc;
}

int veskuser_profile_active(void)
{
	return __atomic_load_n(&active, __ATOMIC_RELAXED) ? 1 : 0;
}

int veskuser_profile_report(int fd)
{
	const int saved = errno;
	const int rc = report(fd);
	errno = saved;
	return rc;
}

}  // extern "C"
