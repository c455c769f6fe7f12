/* SPDX-License-Identifier: BSD-2-Clause */
/* A test program that calls the reference kernel alone.  Linked
 * -Wl,--as-needed it needs libveskuser-refkernel and not libveskuser,
 * which the installed kernel must then find by itself. */
#include <stdio.h>

#include <vesk/vkref.h>

int main(void)
{
	if (vkref_start(1) != 0)
		return 1;
	vkref_enter();
	vkref_exit();
	if (vkref_stop() != 0)
		return 1;
	puts("kernel-only program: the kernel started and stopped");
	return 0;
}
