// SPDX-License-Identifier: BSD-2-Clause
// The library's on/off switches in the environment: VESKUSER_CHECK and
// VESKUSER_PROFILE.  Only "1" and "0" (or empty) are understood; anything
// else is said on standard error rather than guessed at, as
// veskuser_env.h shows a value.  Set-user-ID programs ignore them.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <unistd.h>

#include "veskuser_env.h"
#include "veskuser_int.h"

extern "C" bool veskuser__switch(const char *name, bool by_call,
				 const char *mode)
{
	const char *v = veskuser_env::variable(name);
	if (v == nullptr || *v == '\0' || strcmp(v, "0") == 0)
		return by_call;
	if (strcmp(v, "1") == 0)
		return true;

	char shown[veskuser_env::shown_most + 4];
	veskuser_env::shown(v, shown);
	char line[192];
	const int n = snprintf(line, sizeof line,
			       "veskuser: %s='%s' is not 1 or 0; %s is %s\n",
			       name, shown, mode,
			       by_call ? "on, as the program asked" : "off");
	if (n > 0)
		(void)!write(STDERR_FILENO, line,
			     static_cast<size_t>(n) < sizeof line
				 ? static_cast<size_t>(n)
				 : sizeof line - 1);
	return by_call;
}
