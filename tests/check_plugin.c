/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * A plugin that carries libveskuser, statically with hidden visibility or
 * by linking the shared library, and turns checked mode on against a
 * kernel that does nothing; built with PLUGIN_PROFILE, profile
 * mode too.  Only the plugin_ names are exported; test_check_plugin.cpp
 * dlopens it.
 */
#include <vesk/veskuser.h>
#include <vesk/veskuser_component.h>

#include "noop_kernel.h"

#include <stddef.h>

#define PLUGIN_API __attribute__((visibility("default")))

static int reports;
static void count_report(const char *call, const char *fault)
{
	(void)call;
	(void)fault;
	__atomic_fetch_add(&reports, 1, __ATOMIC_RELAXED);
}

/* 1 when the plugin's table is installed and checked. */
PLUGIN_API int plugin_install(void);
int plugin_install(void)
{
	struct veskuser_hyperup t = {0};
	noop_kernel_fill(&t);
	veskuser_check_enable();
#ifdef PLUGIN_PROFILE
	if (veskuser_profile_enable() != 0)
		return 0;
#endif
	(void)veskuser_check_set_handler(count_report);
	return veskuser_init(VESKUSER_VERSION, &t) == 0 &&
	       veskuser_check_active();
}

/* Correct use of every call on the calling thread, which leaves it known
 * to the thread-exit check, then `misuses` schedules with no cookie. */
PLUGIN_API void plugin_use(int misuses);
void plugin_use(int misuses)
{
	int i;
	veskuser_component_schedule(veskuser_component_unschedule());
	veskuser_component_kthread();
	veskuser_component_switchlwp(veskuser_component_curlwp());
	veskuser_component_kthread_release();
	for (i = 0; i < misuses; i++)
		veskuser_component_schedule(NULL);
}

/* The reports so far. */
PLUGIN_API int plugin_reports(void);
int plugin_reports(void) { return __atomic_load_n(&reports, __ATOMIC_RELAXED); }
