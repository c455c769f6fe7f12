// SPDX-License-Identifier: BSD-2-Clause
// The library's own build must always export: a predefined VESKUSER_API,
// empty here, would silently export nothing.
#ifdef VESKUSER_MISTAKE
#define VESKUSER_API
#endif
#include <vesk/veskuser.h>

int probe();
int probe() { return VESKUSER_VERSION; }
