/*
 * A C99 component linked against the static library, defining its own
 * upcall table and error translation: the component module must come out
 * of the archive alone, without the library's other modules.
 */
#include <vesk/veskuser.h>
#include <vesk/veskuser_component.h>
#include <vesk/veskuser_errno.h>

#include <limits.h>
#include <stdint.h>
#include <stdio.h>

static int last_sched = -12345;
static int errtrans_calls;

static void backend_unschedule(int zero, int *nlocks, void *interlock)
{
	*nlocks = (zero == 0 && interlock == NULL) ? -7 : 99;
}
static void backend_schedule(int nlocks, void *interlock)
{
	last_sched = interlock == NULL ? nlocks : 99;
}

/* A kernel of one lwp that checks every lwp call comes framed. */
struct lwp {
	int unused;
};
static struct lwp the_lwp;
static struct lwp *current;
static int depth, trace_ok = 1;

static void enter(void) { trace_ok &= depth++ == 0; }
static void leave(void) { trace_ok &= --depth == 0; }
static int newlwp(pid_t pid)
{
	trace_ok &= depth == 1 && pid == 0;
	current = &the_lwp;
	return 0;
}
static struct lwp *curlwp(void)
{
	trace_ok &= depth == 1;
	return current;
}
static void switchlwp(struct lwp *l)
{
	trace_ok &= depth == 1;
	current = l;
}
static void release(void)
{
	trace_ok &= depth == 1 && current == &the_lwp;
	current = NULL;
}

/* The names the component module needs from the rest of the library. */
struct veskuser_hyperup veskuser__hyp = {
	NULL, NULL, backend_unschedule, backend_schedule,
	NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
	{NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL}
};

int veskuser__errtrans(int hosterr);
int veskuser__errtrans(int hosterr)
{
	errtrans_calls++;
	/* Anything the real one would never give, so a pass-through shows. */
	return (int)((unsigned)hosterr * 2654435761u);
}

static int failures;
#define CHECK(cond)                                                  \
	do {                                                         \
		if (!(cond)) {                                       \
			fprintf(stderr, "%s:%d: %s\n", __FILE__,     \
				__LINE__, #cond);                    \
			failures++;                                  \
		}                                                    \
	} while (0)

int main(void)
{
	static const int probes[] = {0, 1, -1, 11, -11, 4095, 4096,
				     INT_MAX, INT_MIN, INT_MIN + 1};
	size_t i;
	void *cookie;

	for (i = 0; i < sizeof probes / sizeof probes[0]; i++)
		CHECK(veskuser_component_errtrans(probes[i]) ==
		      veskuser__errtrans(probes[i]));
	CHECK(errtrans_calls == 2 * (int)(sizeof probes / sizeof probes[0]));

	cookie = veskuser_component_unschedule();
	CHECK(cookie == (void *)(intptr_t)-7);
	veskuser_component_schedule(cookie);
	CHECK(last_sched == -7);

	/* The thread-context group, against its own little kernel. */
	veskuser__hyp.hyp_schedule = enter;
	veskuser__hyp.hyp_unschedule = leave;
	veskuser__hyp.hyp_lwproc_newlwp = newlwp;
	veskuser__hyp.hyp_lwproc_curlwp = curlwp;
	veskuser__hyp.hyp_lwproc_switch = switchlwp;
	veskuser__hyp.hyp_lwproc_release = release;
	veskuser_component_kthread();
	CHECK(veskuser_component_curlwp() == &the_lwp);
	veskuser_component_switchlwp(NULL);
	CHECK(veskuser_component_curlwp() == NULL);
	veskuser_component_switchlwp(&the_lwp);
	veskuser_component_kthread_release();
	CHECK(current == NULL && depth == 0 && trace_ok);

	if (failures == 0)
		printf("c component: static archive links alone, all checks held\n");
	return failures != 0;
}
