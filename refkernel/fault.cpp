// SPDX-License-Identifier: BSD-2-Clause
// fault.cpp - misuse reports.
//
// A report counts itself, fires the `fault` probe and goes to the handler;
// none is ever absorbed.  It is made with no lock of the kernel's held, so
// that a handler may call back in, and allocates nothing.  The default
// handler's line names, where it can be found, the component call that
// reached the entry point, which vkref_fault_call gives any handler; a
// call is named only when one made the call.

#include "probes.h"
#include "vkref_int.h"

#include <vesk/veskuser_component.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>
#include <unwind.h>

namespace vkref {
namespace {

constexpr char component_prefix[] = "veskuser_component_";

// The exported function `address` lies in, if its name is known.
const char *function_at(std::uintptr_t address)
{
	Dl_info info;
	void *entry = nullptr;
	if (dladdr1(reinterpret_cast<void *>(address), &info, &entry,
		    RTLD_DL_SYMENT) == 0 ||
	    info.dli_sname == nullptr || entry == nullptr)
		return nullptr;
	const auto *sym = static_cast<const ElfW(Sym) *>(entry);
	// dladdr gives the nearest symbol below; it must also span the address.
	const auto start = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
	return address - start < sym->st_size ? info.dli_sname : nullptr;
}

bool is_component_call(const char *name)
{
	return name != nullptr &&
	       std::strncmp(name, component_prefix,
			    sizeof component_prefix - 1) == 0;
}

struct call_search {
	const char *found;
	int frames;
};

std::uintptr_t code_address(std::uintptr_t a)
{
#if defined(__arm__)
	a &= ~std::uintptr_t{1};  // Thumb
#endif
	return a;
}

// veskuser_component_schedule reaches its entry point by a tail call, and
// so leaves no frame: the installed table's slot, whose frame only that
// call makes, stands for it, named wherever the library's names can be
// found at all, which a static build with hidden symbols does not allow.
const char *schedule_call()
{
	const char *name = function_at(
	    reinterpret_cast<std::uintptr_t>(&veskuser_component_schedule));
	return name != nullptr &&
			       std::strcmp(name, "veskuser_component_schedule") == 0
		   ? name
		   : nullptr;
}

_Unwind_Reason_Code look_at_frame(struct _Unwind_Context *context, void *arg)
{
	auto &search = *static_cast<call_search *>(arg);
	int before_insn = 0;
	std::uintptr_t ip = _Unwind_GetIPInfo(context, &before_insn);
	if (ip == 0 || ++search.frames > 32)
		return _URC_END_OF_STACK;
	if (code_address(_Unwind_GetRegionStart(context)) ==
	    code_address(reinterpret_cast<std::uintptr_t>(&installed_backend_schedule))) {
		search.found = schedule_call();
		return _URC_END_OF_STACK;
	}
	if (before_insn == 0)
		ip--;  // a return address: look at the call itself
	const char *name = function_at(ip);
	if (!is_component_call(name))
		return _URC_NO_REASON;
	search.found = name;
	return _URC_END_OF_STACK;
}

// The component call below us on the stack, if any.
const char *component_call()
{
	call_search search{nullptr, 0};
	_Unwind_Backtrace(look_at_frame, &search);
	return search.found;
}

struct caller_search {
	std::uintptr_t call, caller;
	int frames;
	bool next;  // the frame above `call`'s comes next
};

_Unwind_Reason_Code look_for_caller(struct _Unwind_Context *context, void *arg)
{
	auto &search = *static_cast<caller_search *>(arg);
	if (++search.frames > 32)
		return _URC_END_OF_STACK;
	if (search.next) {
		search.caller = _Unwind_GetIP(context);
		return _URC_END_OF_STACK;
	}
	search.next = code_address(_Unwind_GetRegionStart(context)) == search.call;
	return _URC_NO_REASON;
}

void write_all(const char *line, std::size_t n)
{
	while (n > 0) {
		const ssize_t w = write(STDERR_FILENO, line, n);
		if (w <= 0)
			return;
		line += w;
		n -= static_cast<std::size_t>(w);
	}
}

// One line, written at once, then stop: the program is already wrong.
void default_handler(const char *entry, const char *fault)
{
	const char *call = vkref_fault_call();
	// In chaos mode the line names the seed that replays the run.
	char seed[48] = "";
	if (const unsigned long long s = chaos_seed())
		std::snprintf(seed, sizeof seed, " [chaos seed %llu]", s);
	char line[2304];
	int n = call != nullptr
		    ? std::snprintf(line, sizeof line, "vkref: %s (%s): %s%s\n",
				    entry, call, fault, seed)
		    : std::snprintf(line, sizeof line, "vkref: %s: %s%s\n", entry,
				    fault, seed);
	if (n >= static_cast<int>(sizeof line)) {
		n = static_cast<int>(sizeof line) - 1;
		line[n - 1] = '\n';
	}
	if (n > 0)
		write_all(line, static_cast<std::size_t>(n));
	std::abort();
}

std::atomic<vkref_fault_handler> handler{default_handler};

}  // namespace

std::uintptr_t caller_of(std::uintptr_t call)
{
	const errno_keeper keep;
	caller_search search{code_address(call), 0, 0, false};
	_Unwind_Backtrace(look_for_caller, &search);
	return search.caller;
}

void fault(const char *entry, const char *fmt, ...)
{
	const errno_keeper keep;
	char msg[2048];  // a stall names its sleepers
	va_list ap;
	va_start(ap, fmt);
	std::vsnprintf(msg, sizeof msg, fmt, ap);
	va_end(ap);
	note_fault();
	VKREF_PROBE2(fault, entry, msg);
	// A handler may call in, and fault again, before this one is done.
	const char *const outer = self.fault_entry;
	self.fault_entry = entry;
	handler.load()(entry, msg);
	self.fault_entry = outer;
}

}  // namespace vkref

extern "C" const char *vkref_fault_call(void)
{
	const vkref::errno_keeper keep;
	return vkref::self.fault_entry != nullptr ? vkref::component_call()
						   : nullptr;
}

extern "C" void vkref_set_fault_handler(vkref_fault_handler h)
{
	vkref::handler.store(h != nullptr ? h : vkref::default_handler);
}
