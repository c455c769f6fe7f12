/* SPDX-License-Identifier: BSD-2-Clause */
#include <errno.h>

#include <vesk/veskuser_component.h>
#include <vesk/veskuser_errno.h>

/* The exit status is parent_value(), plus 1 if ENOENT is translated wrongly. */
int parent_value(void);

int main(void)
{
	return parent_value() +
	       (veskuser_component_errtrans(ENOENT) != VESK_ENOENT);
}
