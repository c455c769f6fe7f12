// SPDX-License-Identifier: BSD-2-Clause
// The component's call site: the return address of the component call that
// entered an entry point of profile or checked mode, found by a short
// unwind from the entry point's own frame.  call_site, inline in
// veskuser_profile.h, reads a known shortcut or walks; this file steps the
// walk and learns from it.  Both modes use these alone to find their
// sites, and veskuser_site.cpp alone to name them.
//
// The first frame that is not the library's own is the component's: in
// the shared library, the frames whose code lies in its text.  In a static
// build the component's code and the library's share one text, so the
// site is the frame above the component function that made the call; that
// frame is always there, as the seven calls make these kernel calls in
// the middle of their bodies, never as tail calls.
//
// Invariant: a shortcut (veskuser_profile.h) is taken only once a walk has
// told for certain where the site's return address lies; a full walk
// checks it once in check_every calls, and it is given up for good when
// found wrong or not told in shortcut_tries walks.  Only the record's
// owner runs any of this, on its own stack, and errno is left as it was.

#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <stdint.h>

#include "veskuser_profile.h"

namespace veskuser_profile {
namespace {

// Walks that may fail to tell the place before the shortcut is given up.
constexpr uint8_t shortcut_tries = 8;

#ifndef VESKUSER_STATIC
uintptr_t own_text, own_text_size;  // the shared object's code
#endif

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

// True if exactly one word from `from` to `to` holds `value`, at `at`.
// The site's own return address is always there, where the component
// function saved it; a register may have left a copy beside it, and then
// which is which cannot be told from this walk.  Searches live frames, as
// word_at reads them.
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

#ifndef VESKUSER_STATIC
int own_text_segment(struct dl_phdr_info *info, size_t, void *)
{
	const uintptr_t here = address_of(walk_step);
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

}  // namespace

void find_own_text()
{
#ifndef VESKUSER_STATIC
	static pthread_once_t once = PTHREAD_ONCE_INIT;
	(void)pthread_once(&once, [] { dl_iterate_phdr(own_text_segment, nullptr); });
#endif
}

_Unwind_Reason_Code walk_step(struct _Unwind_Context *ctx, void *arg)
{
	walk &w = *static_cast<walk *>(arg);
	const uintptr_t ip = _Unwind_GetIP(ctx);
#ifdef VESKUSER_STATIC
	const bool in_component =
	    code_address(_Unwind_GetRegionStart(ctx)) == w.component;
	if (w.above || (w.tail_ra != 0 && code_address(ip) == w.tail_ra &&
			!in_component)) {
		w.pc = ip;
		w.cfa = frame_top(ctx);
		return _URC_END_OF_STACK;
	}
	w.above = in_component;
#else
	if (ip - own_text >= own_text_size) {
		w.pc = ip;
		w.cfa = frame_top(ctx);
		return _URC_END_OF_STACK;
	}
#endif
	return ++w.frames < 12 ? _URC_NO_REASON : _URC_END_OF_STACK;
}

void learn(finder &f, shortcut *cut, const walk &w, uintptr_t ra,
	   uintptr_t cfa)
{
	if (cut == nullptr && f.ncuts < shortcuts) {
		cut = &f.cuts[f.ncuts++];
		*cut = {ra, 0, 0, false, false};
	}
	if (cut == nullptr || cut->off)
		return;
	// The site's return address lies in the library's frames, between the
	// entry point's CFA and the top of the site's frame: a few hundred
	// bytes, and never more than the bound.
#ifdef VESKUSER_NO_SHORTCUT
	cut->off = true;
	return;
#endif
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
}

uintptr_t site_now(uintptr_t component, uintptr_t tail_ra)
{
	const int saved = errno;
	walk w = {0, 0, component, code_address(tail_ra), 0, false};
	_Unwind_Backtrace(walk_step, &w);
	errno = saved;
	return w.pc;
}

}  // namespace veskuser_profile
