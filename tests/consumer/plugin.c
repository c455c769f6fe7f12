/* SPDX-License-Identifier: BSD-2-Clause */
/* A plugin, a shared object built with hidden visibility against the
 * static library: only plugin_entry may be exported, none of the
 * library's own names. */
#include <vesk/veskuser_component.h>

__attribute__((visibility("default"))) int plugin_entry(int hosterr);
int plugin_entry(int hosterr)
{
	veskuser_component_schedule(veskuser_component_unschedule());
	return veskuser_component_errtrans(hosterr);
}
