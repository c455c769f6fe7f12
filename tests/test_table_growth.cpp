// SPDX-License-Identifier: BSD-2-Clause
// Table growth, against a library built as if version 2 existed and named
// hyp__extra[0]: every version from 1 to the library's own is accepted with
// the slots that version defines, and no other.

#include <cerrno>
#include <climits>
#include <cstdint>

#include <gtest/gtest.h>

#include "noop_kernel.h"
#include "veskuser_int.h"

namespace {

void *marker(std::uintptr_t v) { return reinterpret_cast<void *>(v); }

// A kernel's table with every version-1 slot the library calls, and the
// version-2 slot set to `extra0`.
struct veskuser_hyperup table(void *extra0)
{
	struct veskuser_hyperup t = {};
	noop_kernel_fill(&t);
	t.hyp__extra[0] = extra0;
	t.hyp__extra[1] = marker(0xbad);  // reserved in every version here
	return t;
}

TEST(TableGrowth, EachVersionIsTakenWithItsOwnSlots)
{
	const struct {
		int version;
		void *extra0;      // what the kernel's table holds there
		int result;
		void *installed;   // what the library's table holds after
	} cases[] = {
	    // A version 1 kernel: its reserved block is not read.
	    {1, marker(0x1111), 0, nullptr},
	    {1, nullptr, 0, nullptr},
	    // A version 2 kernel: the new slot is taken, and required.
	    {2, marker(0x2222), 0, marker(0x2222)},
	    {2, nullptr, EINVAL, marker(0x2222)},
	    // Newer than the library, or no version at all.
	    {3, marker(0x3333), ENOTSUP, marker(0x2222)},
	    {INT_MAX, marker(0x3333), ENOTSUP, marker(0x2222)},
	    {0, marker(0x3333), ENOTSUP, marker(0x2222)},
	    {-1, marker(0x3333), ENOTSUP, marker(0x2222)},
	    {INT_MIN, marker(0x3333), ENOTSUP, marker(0x2222)},
	    // And back to version 1: the version 2 slot is cleared.
	    {1, marker(0x4444), 0, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "version " << c.version
						<< ", extra0 " << c.extra0);
		const struct veskuser_hyperup t = table(c.extra0);
		EXPECT_EQ(veskuser_init(c.version, &t), c.result);
		EXPECT_EQ(veskuser__hyp.hyp__extra[0], c.installed);
		EXPECT_EQ(veskuser__hyp.hyp__extra[1], nullptr);
	}
}

}  // namespace
