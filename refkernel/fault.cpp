// fault.cpp - misuse reports.
//
// A report counts itself, fires the `fault` probe and goes to the handler;
// none is ever absorbed.  It is made with no lock of the kernel's held, so
// that a handler may call back in, and allocates nothing.  The default
// handler's line names, where it can be found, the component call that
// reached the entry point.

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

_Unwind_Reason_Code look_at_frame(struct _Unwind_Context *context, void *arg)
{
	auto &search = *static_cast<call_search *>(arg);
	int before_insn = 0;
	std::uintptr_t ip = _Unwind_GetIPInfo(context, &before_insn);
	if (ip == 0 || ++search.frames > 32)
		return _URC_END_OF_STACK;
	if (before_insn == 0)
		ip--;  // a return address: look at the call itself
	const char *name = function_at(ip);
	if (!is_component_call(name))
		return _URC_NO_REASON;
	search.found = name;
	return _URC_END_OF_STACK;
}

// The component call below us on the stack, if any.  One reaches its entry
// point by a tail call, and so leaves no frame: named after its entry
// point wherever the library's names can be found at all, which a static
// build with hidden symbols does not allow.
const char *component_call(const char *entry)
{
	call_search search{nullptr, 0};
	_Unwind_Backtrace(look_at_frame, &search);
	if (search.found == nullptr &&
	    std::strcmp(entry, "hyp_backend_schedule") == 0) {
		const char *name = function_at(reinterpret_cast<std::uintptr_t>(
		    &veskuser_component_schedule));
		if (name != nullptr &&
		    std::strcmp(name, "veskuser_component_schedule") == 0)
			search.found = name;
	}
	return search.found;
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
	const char *call = component_call(entry);
	// In chaos mode the line names the seed that replays the run.
	char seed[48] = "";
	if (const unsigned long long s = chaos_seed())
		std::snprintf(seed, sizeof seed, " [chaos seed %llu]", s);
	char line[384];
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

void fault(const char *entry, const char *fmt, ...)
{
	const errno_keeper keep;
	char msg[192];
	va_list ap;
	va_start(ap, fmt);
	std::vsnprintf(msg, sizeof msg, fmt, ap);
	va_end(ap);
	note_fault();
	VKREF_PROBE2(fault, entry, msg);
	handler.load()(entry, msg);
}

}  // namespace vkref

extern "C" void vkref_set_fault_handler(vkref_fault_handler h)
{
	vkref::handler.store(h != nullptr ? h : vkref::default_handler);
}
