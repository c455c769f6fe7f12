/* SPDX-License-Identifier: BSD-2-Clause */
/* A C component built against the installed library with pkg-config. */
#include "mini_kernel.h"

int main(void)
{
	return consumer_check("pkg-config consumer") != 0;
}
