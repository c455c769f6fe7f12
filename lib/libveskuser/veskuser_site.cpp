// SPDX-License-Identifier: BSD-2-Clause
// The name of a call site, as veskuser_site.h gives its forms: the one
// routine behind every site that libveskuser's reports and the reference
// kernel's name.
//
// Invariant: a function is named only when its dynamic symbol spans the
// call (dladdr gives the nearest symbol below, which for a hidden function
// is some other one), so that function+0xOFF and module+0xADDR are always
// the same byte; errno is left as it was.

#include "veskuser_site.h"

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <stdio.h>
#include <string.h>

namespace VESKUSER_SITE_NS {
namespace {

// A code address without ARM's Thumb bit.
uintptr_t code_of(uintptr_t a)
{
#if defined(__arm__)
	a &= ~uintptr_t{1};
#endif
	return a;
}

const char *base_name(const char *path)
{
	const char *slash = strrchr(path, '/');
	return slash != nullptr ? slash + 1 : path;
}

}  // namespace

void site_parts_of(uintptr_t ra, site_parts &p)
{
	const int saved = errno;
	p.function[0] = '\0';
	p.module[0] = '\0';
	p.off = 0;
	p.addr = 0;
	if (ra == 0)
		return;
	// The call itself, which the return address follows.
	const uintptr_t call = code_of(ra) - 1;
	p.addr = call;
	void *at = reinterpret_cast<void *>(call);
	Dl_info info;
	struct link_map *map = nullptr;
	if (dladdr1(at, &info, reinterpret_cast<void **>(&map),
		    RTLD_DL_LINKMAP) == 0 ||
	    map == nullptr) {
		errno = saved;
		return;
	}
	const char *file = info.dli_fname;
	if (file == nullptr || *file == '\0')
		file = program_invocation_name;  // the main program
	snprintf(p.module, sizeof p.module, "%s", base_name(file));
	// The file's own address: without the load bias of a shared object
	// or a position-independent program.
	p.addr = call - map->l_addr;
	void *entry = nullptr;
	if (dladdr1(at, &info, &entry, RTLD_DL_SYMENT) != 0 &&
	    info.dli_sname != nullptr && entry != nullptr) {
		const auto *sym = static_cast<const ElfW(Sym) *>(entry);
		const uintptr_t start =
		    code_of(reinterpret_cast<uintptr_t>(info.dli_saddr));
		if (call - start < sym->st_size) {
			snprintf(p.function, sizeof p.function, "%s",
				 info.dli_sname);
			p.off = call - start;
		}
	}
	errno = saved;
}

void site_name(uintptr_t ra, char *out, size_t size)
{
	const int saved = errno;
	site_parts p;
	site_parts_of(ra, p);
	if (ra == 0)
		snprintf(out, size, "?");
	else if (p.module[0] == '\0')
		snprintf(out, size, "0x%lx", static_cast<unsigned long>(p.addr));
	else if (p.function[0] != '\0')
		snprintf(out, size, "%s+0x%lx (%s+0x%lx)", p.function,
			 static_cast<unsigned long>(p.off), p.module,
			 static_cast<unsigned long>(p.addr));
	else
		snprintf(out, size, "%s+0x%lx", p.module,
			 static_cast<unsigned long>(p.addr));
	errno = saved;
}

}  // namespace VESKUSER_SITE_NS
