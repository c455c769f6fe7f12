/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * Checked mode after its destructor ran at exit: a thread that steps out
 * then must not be watched through the deleted thread-exit key, whose
 * slot a later pthread_key_create hands to someone else.  Exits 0 if the
 * other key's owner got nothing, 1 if it got checked mode's record, 77 if
 * the slot was not handed on (which shows nothing).
 */
#include <vesk/veskuser.h>
#include <vesk/veskuser_component.h>

#include "noop_kernel.h"

#include <pthread.h>
#include <stddef.h>
#include <unistd.h>

static pthread_key_t first_free;
static int got_a_value;

static void other_owner_ends(void *value)
{
	(void)value;
	got_a_value = 1;
}

static void *step_out_and_back(void *arg)
{
	(void)arg;
	veskuser_component_schedule(veskuser_component_unschedule());
	return NULL;
}

/* After every destructor of default priority, the library's among them. */
__attribute__((destructor(101))) static void after_the_library(void)
{
	pthread_key_t other;
	pthread_t t;
	if (pthread_key_create(&other, other_owner_ends) != 0 || other != first_free)
		_exit(77);
	if (pthread_create(&t, NULL, step_out_and_back, NULL) != 0 ||
	    pthread_join(t, NULL) != 0)
		_exit(2);
	_exit(got_a_value ? 1 : 0);
}

int main(void)
{
	struct veskuser_hyperup t = {0};
	/* The slot the library's key will take. */
	if (pthread_key_create(&first_free, NULL) != 0 ||
	    pthread_key_delete(first_free) != 0)
		return 2;
	noop_kernel_fill(&t);
	veskuser_check_enable();
	if (veskuser_init(VESKUSER_VERSION, &t) != 0 || !veskuser_check_active())
		return 2;
	step_out_and_back(NULL);
	return 0;
}
