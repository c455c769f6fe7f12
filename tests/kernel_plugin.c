/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * A plugin that carries the reference kernel, with the same plugin_
 * names as check_plugin.c and plugin_stop besides; test_check_plugin.cpp
 * dlopens it.
 */
#include <vesk/vkref.h>

#define PLUGIN_API __attribute__((visibility("default")))

static int reports;
static void count_report(const char *entry, const char *fault)
{
	(void)entry;
	(void)fault;
	__atomic_fetch_add(&reports, 1, __ATOMIC_RELAXED);
}

/* 1 when the kernel runs. */
PLUGIN_API int plugin_install(void);
int plugin_install(void)
{
	vkref_set_fault_handler(count_report);
	return vkref_start(1) == 0;
}

/* In and out of the kernel, which leaves the calling thread known to the
 * thread-exit check, unlocking `misuses` times a lock it does not hold. */
PLUGIN_API void plugin_use(int misuses);
void plugin_use(int misuses)
{
	int i;
	vkref_enter();
	for (i = 0; i < misuses; i++)
		vkref_unlock();
	vkref_exit();
}

PLUGIN_API int plugin_reports(void);
int plugin_reports(void) { return __atomic_load_n(&reports, __ATOMIC_RELAXED); }

/* 0 once the kernel is stopped. */
PLUGIN_API int plugin_stop(void);
int plugin_stop(void) { return vkref_stop(); }
