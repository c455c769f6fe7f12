/* SPDX-License-Identifier: BSD-2-Clause */
// veskuser_site.h - a call site named as gdb, perf and addr2line read it;
// not installed.  libveskuser and the reference kernel each compile
// veskuser_site.cpp into a hidden copy of their own, under the namespace
// VESKUSER_SITE_NS (the kernel's build sets vkref_site), so that their
// static archives link into one program without a clash.
//
// A site is the call instruction before a return address:
//   function+0xOFF (module+0xADDR)   a dynamic symbol spans the call
//   module+0xADDR                    none does (a hidden or static function)
//   0xADDRESS                        no module loaded now holds it
//   ?                                no return address (0)
// OFF counts from the function's start, as `info line *(function+0xOFF)`
// in gdb and perf read it; ADDR is the same byte's address in the file,
// which `addr2line -e MODULE 0xADDR` takes as it is; module is the file's
// base name.  Both point inside the call, not at the instruction after it,
// so either gives the line of the call.
#ifndef VESKUSER_SITE_H
#define VESKUSER_SITE_H

#include <stddef.h>
#include <stdint.h>

#ifndef VESKUSER_SITE_NS
#define VESKUSER_SITE_NS veskuser_site
#endif

namespace VESKUSER_SITE_NS {

struct site_parts {
	char function[160];  // empty when no dynamic symbol spans the call
	char module[64];     // empty when no module loaded now holds it
	uintptr_t off;       // from the function's start
	uintptr_t addr;      // in the module's file; the call's own without one
};

// The parts of the site that return address `ra` names; for 0, all empty.
// Allocates nothing and leaves errno alone; safe wherever dladdr is.
void site_parts_of(uintptr_t ra, site_parts &p);

// The site as the forms above, into out (of size > 0), cut to fit.
void site_name(uintptr_t ra, char *out, size_t size);

}  // namespace VESKUSER_SITE_NS

#endif  // VESKUSER_SITE_H
