// SPDX-License-Identifier: BSD-2-Clause
// The library's on/off switches in the environment: VESKUSER_CHECK and
// VESKUSER_PROFILE.  Only "1" and "0" (or empty) are understood; anything
// else is said on standard error rather than guessed at.  Set-user-ID
// programs ignore them.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <unistd.h>

#include "veskuser_int.h"

namespace {

const char *variable(const char *name)
{
#if defined(__GLIBC__)
	return secure_getenv(name);
#else
	if (getuid() != geteuid() || getgid() != getegid())
		return nullptr;
	return getenv(name);
#endif
}

}  // namespace

extern "C" bool veskuser__switch(const char *name, bool by_call,
				 const char *mode)
{
	const char *v = variable(name);
	if (v == nullptr || *v == '\0' || strcmp(v, "0") == 0)
		return by_call;
	if (strcmp(v, "1") == 0)
		return true;

	char shown[33];
	size_t i = 0;
	for (; v[i] != '\0' && i < sizeof shown - 1; i++) {
		const auto c = static_cast<unsigned char>(v[i]);
		shown[i] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
	}
	shown[i] = '\0';
	char line[192];
	const int n = snprintf(line, sizeof line,
			       "veskuser: %s='%s%s' is not 1 or 0; %s is %s\n",
			       name, shown, v[i] != '\0' ? "..." : "", mode,
			       by_call ? "on, as the program asked" : "off");
	if (n > 0)
		(void)!write(STDERR_FILENO, line,
			     static_cast<size_t>(n) < sizeof line
				 ? static_cast<size_t>(n)
				 : sizeof line - 1);
	return by_call;
}
