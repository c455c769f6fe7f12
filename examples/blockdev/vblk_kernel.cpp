// SPDX-License-Identifier: BSD-2-Clause
// vblk_kernel.cpp - every call the device makes into the kernel it runs in,
// here the reference kernel (vkref(3)).  The rest of vblk reaches that
// kernel only through these functions; moving vblk to another kernel means
// rewriting this file alone.  The component calls (<vesk/veskuser_component.h>)
// are not here: they are the same in every kernel.

#include "vblk_int.h"

#include <vesk/vkref.h>

namespace vblk_detail {

bool kernel_inside() { return vkref_inside() != 0; }

void kernel_lock() { vkref_lock(); }

void kernel_unlock() { vkref_unlock(); }

void kernel_sleep(const void *chan) { vkref_sleep(chan, 0); }

void kernel_wakeup(const void *chan) { vkref_wakeup(chan); }

// The kernel's own calls carry no annotation: these are where the
// analysis learns what they do.
void kernel_enter() VESK_TSA_(no_thread_safety_analysis) { vkref_enter(); }

void kernel_exit() VESK_TSA_(no_thread_safety_analysis) { vkref_exit(); }

}  // namespace vblk_detail
