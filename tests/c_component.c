/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * A C99 component linked against the static library, defining its own
 * upcall table and error translation: the component module must come out
 * of the archive alone, without the library's other modules.
 */
#include <limits.h>

#include "consumer/mini_kernel.h"

/* The names the component module needs from the rest of the library. */
struct veskuser_hyperup veskuser__hyp;

static int errtrans_calls;
int veskuser__errtrans(int hosterr);
int veskuser__errtrans(int hosterr)
{
	errtrans_calls++;
	/* Anything the real one would never give, so a pass-through shows. */
	return (int)((unsigned)hosterr * 2654435761u);
}

int main(void)
{
	static const int probes[] = {0, 1, -1, 11, -11, 4095, 4096,
				     INT_MAX, INT_MIN, INT_MIN + 1};
	const int nprobes = (int)(sizeof probes / sizeof probes[0]);
	int i, failed = 0;

	for (i = 0; i < nprobes; i++)
		failed += veskuser_component_errtrans(probes[i]) !=
			  veskuser__errtrans(probes[i]);
	failed += errtrans_calls != 2 * nprobes;

	mk_fill(&veskuser__hyp);
	failed += mk_exercise();

	printf("c component: static archive linked alone, checks %s\n",
	       failed ? "FAILED" : "held");
	return failed != 0;
}
