// Host errno values to the kernel's numbering, as a component sees it.

#include <vesk/veskuser_component.h>
#include <vesk/veskuser_errno.h>

#include <cerrno>
#include <climits>
#include <set>

#include <gtest/gtest.h>

namespace {

struct named {
	const char *name;
	int host;
	int kern;
};

// Every name the kernel numbers, paired by name with the host's.
#define N(e) {#e, e, VESK_##e}
const named names[] = {
    N(E2BIG), N(EACCES), N(EADDRINUSE), N(EADDRNOTAVAIL), N(EAFNOSUPPORT),
    N(EAGAIN), N(EALREADY), N(EBADF), N(EBADMSG), N(EBUSY), N(ECANCELED),
    N(ECHILD), N(ECONNABORTED), N(ECONNREFUSED), N(ECONNRESET), N(EDEADLK),
    N(EDESTADDRREQ), N(EDOM), N(EDQUOT), N(EEXIST), N(EFAULT), N(EFBIG),
    N(EHOSTDOWN), N(EHOSTUNREACH), N(EIDRM), N(EILSEQ), N(EINPROGRESS),
    N(EINTR), N(EINVAL), N(EIO), N(EISCONN), N(EISDIR), N(ELOOP), N(EMFILE),
    N(EMLINK), N(EMSGSIZE), N(EMULTIHOP), N(ENAMETOOLONG), N(ENETDOWN),
    N(ENETRESET), N(ENETUNREACH), N(ENFILE), N(ENOBUFS), N(ENODATA),
    N(ENODEV), N(ENOENT), N(ENOEXEC), N(ENOLCK), N(ENOLINK), N(ENOMEM),
    N(ENOMSG), N(ENOPROTOOPT), N(ENOSPC), N(ENOSR), N(ENOSTR), N(ENOSYS),
    N(ENOTBLK), N(ENOTCONN), N(ENOTDIR), N(ENOTEMPTY), N(ENOTRECOVERABLE),
    N(ENOTSOCK), N(ENOTSUP), N(ENOTTY), N(ENXIO), N(EOVERFLOW),
    N(EOWNERDEAD), N(EPERM), N(EPFNOSUPPORT), N(EPIPE), N(EPROTO),
    N(EPROTONOSUPPORT), N(EPROTOTYPE), N(ERANGE), N(EROFS), N(ESHUTDOWN),
    N(ESOCKTNOSUPPORT), N(ESPIPE), N(ESRCH), N(ESTALE), N(ETIME),
    N(ETIMEDOUT), N(ETOOMANYREFS), N(ETXTBSY), N(EUSERS), N(EXDEV),
    // One condition under two host names lands on one kernel number.
    N(EWOULDBLOCK), N(EOPNOTSUPP), N(EDEADLOCK),
};
#undef N

TEST(ErrTrans, EveryNamedHostErrorLandsOnTheKernelsNumberOfThatName)
{
	for (const named &n : names) {
		SCOPED_TRACE(n.name);
		EXPECT_EQ(veskuser_component_errtrans(n.host), n.kern);
	}
}

TEST(ErrTrans, TheNumberingsReallyDiffer)
{
	int differ = 0;
	for (const named &n : names)
		differ += n.host != n.kern;
	EXPECT_GT(differ, 60);
	EXPECT_NE(VESK_EAGAIN, EAGAIN);
}

TEST(ErrTrans, ZeroIsZeroAndNothingElseIs)
{
	EXPECT_EQ(veskuser_component_errtrans(0), 0);
	std::set<int> named_hosts;
	for (const named &n : names)
		named_hosts.insert(n.host);
	for (int e = 1; e <= 4095; e++) {
		const int k = veskuser_component_errtrans(e);
		ASSERT_NE(k, 0) << "host " << e;
		ASSERT_GE(k, 1) << "host " << e;
		ASSERT_LE(k, VESK_ELAST) << "host " << e;
		if (!named_hosts.count(e)) {
			EXPECT_EQ(k, VESK_EIO) << "unnamed host " << e;
		}
	}
}

TEST(ErrTrans, NegativeAndHugeNumbersGiveTheDocumentedError)
{
	for (int e : {-1, -2, -EAGAIN, -4095, -4096, INT_MIN, INT_MIN + 1,
		      4096, 65536, INT_MAX})
		EXPECT_EQ(veskuser_component_errtrans(e), VESK_EIO) << e;
}

}  // namespace
