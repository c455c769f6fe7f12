// SPDX-License-Identifier: BSD-2-Clause
// The public headers as an old C++ component sees them: C++11, pedantic.
#include <vesk/veskuser.h>
#include <vesk/veskuser_component.h>
#include <vesk/veskuser_errno.h>

extern "C" int veskuser_cxx11_probe();
int veskuser_cxx11_probe()
{
	return static_cast<int>(sizeof(struct veskuser_hyperup)) + VESK_ELAST;
}
