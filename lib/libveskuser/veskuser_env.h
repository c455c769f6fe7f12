/* SPDX-License-Identifier: BSD-2-Clause */
// veskuser_env.h - how the environment is read, and a bad value shown, by
// the library's switches and the reference kernel's variables alike.
// Private to the two (the kernel is built in the same tree); never
// installed.
//
// A variable is not read in a set-user-ID or set-group-ID program.  A
// value is shown as printable ASCII only: every other byte, the escape and
// the C1 controls (U+0080 to U+009F, in UTF-8 or alone) among them, is
// shown as '?', so that a terminal reading the report is told nothing but
// text; past `shown_most` bytes it is cut, and "..." says so.
#ifndef VESKUSER_ENV_H
#define VESKUSER_ENV_H

#include <stddef.h>
#include <stdlib.h>

#include <unistd.h>

namespace veskuser_env {

inline const char *variable(const char *name)
{
#if defined(__GLIBC__)
	return secure_getenv(name);
#else
	if (getuid() != geteuid() || getgid() != getegid())
		return nullptr;
	return getenv(name);
#endif
}

constexpr size_t shown_most = 32;

// `out` (at least shown_most + 4 bytes) gets the value as a report shows
// it, NUL-terminated.
inline void shown(const char *value, char *out)
{
	size_t i = 0;
	for (; value[i] != '\0' && i < shown_most; i++) {
		const auto c = static_cast<unsigned char>(value[i]);
		out[i] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
	}
	if (value[i] != '\0')
		for (int k = 0; k < 3; k++)
			out[i++] = '.';
	out[i] = '\0';
}

}  // namespace veskuser_env

#endif  // VESKUSER_ENV_H
