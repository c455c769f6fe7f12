/* SPDX-License-Identifier: BSD-2-Clause */
// veskuser_profile.h - shared between profile mode's files; not installed.
//
//   veskuser_profile.cpp         the profiling entry points, which write the
//                                records; install, enable, active
//   veskuser_profile_site.cpp    the component's call site, by unwinding;
//                                checked mode's too (veskuser_site.cpp
//                                names it)
//   veskuser_profile_report.cpp  the report, on request and at exit
//
// Invariant of the records: a record is written by one thread at a time,
// its owner, with no lock, and with no allocation after the thread's first
// profiled call; anyone may read it at any time.  Every word that is read
// while it may be written is an atomic no wider than the target's lock-free
// atomics (64-bit counters are two 32-bit halves where 64-bit atomics need
// libatomic), and each site's figures change under its own sequence
// counter, so a reader takes a consistent copy or tries again.  Records
// are never freed: when a thread ends its record is handed to the next new
// thread, which adds to what it holds, so the report always sees what
// ended threads did.
#ifndef VESKUSER_PROFILE_H
#define VESKUSER_PROFILE_H

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <unwind.h>

#include "veskuser_int.h"

namespace veskuser_profile {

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

// Bucket 0 holds 0 ns, bucket k holds [2^(k-1), 2^k) ns, and the last one
// everything from 2^(nbuckets-2) ns (about 73 minutes) up.
constexpr int nbuckets = 44;
inline int bucket_of(uint64_t ns)
{
	const int b = ns == 0 ? 0 : 64 - __builtin_clzll(ns);
	return b < nbuckets ? b : nbuckets - 1;
}

// --- Finding the site: veskuser_profile_site.cpp ---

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
constexpr int shortcuts = 8;
// Clang's address sanitizer realigns the frames that hold instrumented
// locals, so the library's frames there change size with the caller's
// stack alignment, and no place is fixed: every call walks.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESKUSER_NO_SHORTCUT 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(VESKUSER_NO_SHORTCUT)
#define VESKUSER_NO_SHORTCUT 1
#endif
// Profile mode's full walk checks the shortcut once in this many calls;
// checked mode, which only keeps a site for a report, trusts it once told.
constexpr uint32_t check_every = 64;

// The owner's means of finding its sites.
struct finder {
	uint8_t ncuts;
	uint32_t since_check;
	shortcut cuts[shortcuts];
};

// A code address without ARM's Thumb bit, as return addresses and
// region starts are compared.
inline uintptr_t code_address(uintptr_t a)
{
#if defined(__arm__)
	a &= ~uintptr_t{1};
#endif
	return a;
}

template <class F> uintptr_t address_of(F *f)
{
	return code_address(reinterpret_cast<uintptr_t>(f));
}

// Reads a live frame of the calling thread's own stack, which the address
// sanitizer would take for its locals' redzones.
__attribute__((no_sanitize("address"))) inline uintptr_t word_at(uintptr_t at)
{
	uintptr_t v;
	memcpy(&v, reinterpret_cast<const void *>(at), sizeof v);
	return v;
}

// At set-up: where the library's own code lies (shared library only).
// Once for the process, whichever mode asks first.
VESKUSER_HIDDEN void find_own_text();

// A walk up the stack to the site, one step a frame.
struct walk {
	uintptr_t pc, cfa;  // the site, and the top of its frame
	uintptr_t component;
	// In a static build, the return address of an entry point that the
	// component function may have reached by a tail call, leaving no frame
	// of its own: the frame it returns to is then the site.  0 for none.
	uintptr_t tail_ra;
	int frames;
	bool above;
};
VESKUSER_HIDDEN _Unwind_Reason_Code walk_step(struct _Unwind_Context *ctx, void *arg);

// After a walk for the calls that entered at `ra` (their shortcut `cut`,
// or null): learns or checks the shortcut.
VESKUSER_HIDDEN void learn(finder &f, shortcut *cut, const walk &w,
			   uintptr_t ra, uintptr_t cfa);

// The site of the call of `component` that entered the profiling entry
// point whose return address and CFA these are; 0 when no component frame
// is found.  Inline, so that a known shortcut costs the entry point no
// call; and the walk starts here, as each frame more to unwind would cost
// it some two thousand instructions.
inline uintptr_t call_site(finder &f, uintptr_t component, void *ra_, void *cfa_,
			   bool recheck = true)
{
	const auto ra = reinterpret_cast<uintptr_t>(ra_);
	const auto cfa = reinterpret_cast<uintptr_t>(cfa_);
	shortcut *cut = nullptr;
	for (int i = 0; i < f.ncuts; i++)
		if (f.cuts[i].ra == ra)
			cut = &f.cuts[i];
	if (cut != nullptr && cut->on &&
	    (!recheck || ++f.since_check % check_every != 0))
		return code_address(word_at(cfa + cut->offset));

	const int saved = errno;
	walk w = {0, 0, component, 0, 0, false};
	_Unwind_Backtrace(walk_step, &w);
	errno = saved;
	learn(f, cut, w, ra, cfa);
	return w.pc;
}

// The site of the component call in progress, by a full walk from
// anywhere below its entry point, whose return address is `tail_ra`; 0
// when none is found.  For a report, which is rare: no shortcut.
VESKUSER_HIDDEN uintptr_t site_now(uintptr_t component, uintptr_t tail_ra);

// --- The records: veskuser_profile.cpp ---

// Sites one thread's record holds; calls at further sites are counted as
// lost.
constexpr uint32_t sites_per_record = 32;
// lwps a thread follows at once, from veskuser_component_kthread to the
// release, so that the release is counted at the site that took the lwp.
constexpr int followed_lwps = 8;

enum kind : uint8_t { k_stretch, k_kthread, k_curlwp, k_switchlwp, k_release };
inline constexpr const char *call_names[] = {"unschedule", "kthread", "curlwp",
					     "switchlwp", "release"};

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

// What only the record's owner reads, kept here rather than in TLS;
// a new owner starts it afresh.
struct owner_state {
	int8_t current;     // the followed lwp that is current, or -1
	uint8_t nfollowed;
	followed lwps[followed_lwps];
	finder find;
};

struct record {
	record *next;       // every record, newest first; set before it is
			    // published and never again
	uint32_t owned;     // 1 while a thread writes it
	uint32_t nsites;
	site sites[sites_per_record];
	owner_state own;
};

// Written by the entry points, read by the report.
extern VESKUSER_HIDDEN record *records;
extern VESKUSER_HIDDEN unsigned long threads_seen, threads_unprofiled,
    calls_lost;
extern VESKUSER_HIDDEN bool active;  // a profiled table is installed

// --- The report: veskuser_profile_report.cpp ---

// The report, to standard error.
VESKUSER_HIDDEN void report_at_exit(void *);

// For tests only: called each time the report copies a site again, so that
// a test holding the site mid-update can finish the update then.
extern VESKUSER_HIDDEN void (*copy_retried)(const site &s);

}  // namespace veskuser_profile

#endif  // VESKUSER_PROFILE_H
