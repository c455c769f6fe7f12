// SPDX-License-Identifier: BSD-2-Clause
// Host errno values to the kernel's numbering, as a component sees it.
//
// The kernel's numbers are pinned here as literals, so that no edit of the
// header can move one unnoticed; the translation is checked against the
// same literals, one row per host name, each guarded since hosts differ in
// which names they have.

#include <vesk/veskuser_component.h>
#include <vesk/veskuser_errno.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <set>

#include <gtest/gtest.h>

namespace {

// These tests check two independent tables of literals against the code under test. The first
// table pins the header's VESK_ constants. The second pairs each errno name the host defines with
// the number that veskuser_component_errtrans must return for it. The set of host values built
// from the second table then divides the integers into named and unnamed ones. Sweeps over
// positive, negative and extreme inputs use that set to require VESK_EIO for whatever has no name.
// Adding or mapping an error therefore means changing the tables here as well.
struct pinned {
	const char *name;
	// Taken from the header, so this is the side that moves if the header is edited.
	int value;
	// Typed by hand and never derived from a VESK_ constant; otherwise the comparison would hold
	// whatever the header said.
	int number;
};

// Every kernel name and its number, which never changes.
#define PIN(e, n) {"VESK_" #e, VESK_##e, n}
// PIN(EAGAIN, 6) becomes {"VESK_EAGAIN", VESK_EAGAIN, 6}. The name is used only with # and ##,
// which keep it from being macro-expanded first, so the host's own EAGAIN from cerrno does not
// replace it. The rows cover 1 to 99 without a gap. The last four are second names for numbers
// already listed: EWOULDBLOCK shares 6 with EAGAIN, EOPNOTSUPP 63 with ENOTSUP, EDEADLOCK 16 with
// EDEADLK, and ENOATTR 44 with ENODATA.
const pinned kernel_numbers[] = {
    PIN(E2BIG, 1), PIN(EACCES, 2), PIN(EADDRINUSE, 3), PIN(EADDRNOTAVAIL, 4),
    PIN(EAFNOSUPPORT, 5), PIN(EAGAIN, 6), PIN(EALREADY, 7), PIN(EBADF, 8),
    PIN(EBADMSG, 9), PIN(EBUSY, 10), PIN(ECANCELED, 11), PIN(ECHILD, 12),
    PIN(ECONNABORTED, 13), PIN(ECONNREFUSED, 14), PIN(ECONNRESET, 15),
    PIN(EDEADLK, 16), PIN(EDESTADDRREQ, 17), PIN(EDOM, 18), PIN(EDQUOT, 19),
    PIN(EEXIST, 20), PIN(EFAULT, 21), PIN(EFBIG, 22), PIN(EHOSTDOWN, 23),
    PIN(EHOSTUNREACH, 24), PIN(EIDRM, 25), PIN(EILSEQ, 26),
    PIN(EINPROGRESS, 27), PIN(EINTR, 28), PIN(EINVAL, 29), PIN(EIO, 30),
    PIN(EISCONN, 31), PIN(EISDIR, 32), PIN(ELOOP, 33), PIN(EMFILE, 34),
    PIN(EMLINK, 35), PIN(EMSGSIZE, 36), PIN(EMULTIHOP, 37),
    PIN(ENAMETOOLONG, 38), PIN(ENETDOWN, 39), PIN(ENETRESET, 40),
    PIN(ENETUNREACH, 41), PIN(ENFILE, 42), PIN(ENOBUFS, 43), PIN(ENODATA, 44),
    PIN(ENODEV, 45), PIN(ENOENT, 46), PIN(ENOEXEC, 47), PIN(ENOLCK, 48),
    PIN(ENOLINK, 49), PIN(ENOMEM, 50), PIN(ENOMSG, 51), PIN(ENOPROTOOPT, 52),
    PIN(ENOSPC, 53), PIN(ENOSR, 54), PIN(ENOSTR, 55), PIN(ENOSYS, 56),
    PIN(ENOTBLK, 57), PIN(ENOTCONN, 58), PIN(ENOTDIR, 59), PIN(ENOTEMPTY, 60),
    PIN(ENOTRECOVERABLE, 61), PIN(ENOTSOCK, 62), PIN(ENOTSUP, 63),
    PIN(ENOTTY, 64), PIN(ENXIO, 65), PIN(EOVERFLOW, 66), PIN(EOWNERDEAD, 67),
    PIN(EPERM, 68), PIN(EPFNOSUPPORT, 69), PIN(EPIPE, 70), PIN(EPROTO, 71),
    PIN(EPROTONOSUPPORT, 72), PIN(EPROTOTYPE, 73), PIN(ERANGE, 74),
    PIN(EROFS, 75), PIN(ESHUTDOWN, 76), PIN(ESOCKTNOSUPPORT, 77),
    PIN(ESPIPE, 78), PIN(ESRCH, 79), PIN(ESTALE, 80), PIN(ETIME, 81),
    PIN(ETIMEDOUT, 82), PIN(ETOOMANYREFS, 83), PIN(ETXTBSY, 84),
    PIN(EUSERS, 85), PIN(EXDEV, 86), PIN(EBADFD, 87), PIN(EREMOTE, 88),
    PIN(ENOMEDIUM, 89), PIN(EMEDIUMTYPE, 90), PIN(ENOKEY, 91),
    PIN(EKEYEXPIRED, 92), PIN(EKEYREVOKED, 93), PIN(EKEYREJECTED, 94),
    PIN(ESTRPIPE, 95), PIN(EUCLEAN, 96), PIN(EREMOTEIO, 97),
    PIN(EHWPOISON, 98), PIN(ERFKILL, 99), PIN(EWOULDBLOCK, 6),
    PIN(EOPNOTSUPP, 63), PIN(EDEADLOCK, 16), PIN(ENOATTR, 44),
};
#undef PIN

// A failure here means a constant in the header changed, whatever the translation does; the
// translation is not called.
TEST(ErrTrans, TheKernelsNumbersNeverMove)
{
	// EXPECT lets the loop go on, so one run lists all the constants that moved, for example the
	// whole tail after a number inserted in the middle.
	for (const pinned &p : kernel_numbers)
		EXPECT_EQ(p.value, p.number) << p.name;
	// 99 is the highest number in the table above. Raising VESK_ELAST for a new error fails here
	// until this literal is raised too, which is the reminder to add rows to both tables. The
	// range check further down uses VESK_ELAST as its upper limit.
	EXPECT_EQ(VESK_ELAST, 99) << "a new name takes the next number";
}

// Every host name the translation knows, and the kernel number it gives.
const struct {
	// Used only in the failure message, since the number alone differs from host to host.
	const char *name;
	int host;
	// Several host errors may share one kernel number: ECOMM, EL2HLT and EADV all expect 30. The
	// reverse cannot happen, because one input has one result, so names that share a value on some
	// host need equal entries here. That is why the ENOTEMPTY row expects 20, the number of
	// EEXIST, where the host gives both names one value, and 60 elsewhere.
	int kern;
} host_names[] = {
#ifdef E2BIG
    {"E2BIG", E2BIG, 1},
#endif
#ifdef EACCES
    {"EACCES", EACCES, 2},
#endif
#ifdef EADDRINUSE
    {"EADDRINUSE", EADDRINUSE, 3},
#endif
#ifdef EADDRNOTAVAIL
    {"EADDRNOTAVAIL", EADDRNOTAVAIL, 4},
#endif
#ifdef EAFNOSUPPORT
    {"EAFNOSUPPORT", EAFNOSUPPORT, 5},
#endif
#ifdef EAGAIN
    {"EAGAIN", EAGAIN, 6},
#endif
#ifdef EALREADY
    {"EALREADY", EALREADY, 7},
#endif
#ifdef EBADF
    {"EBADF", EBADF, 8},
#endif
#ifdef EBADFD
    {"EBADFD", EBADFD, 87},
#endif
#ifdef EBADMSG
    {"EBADMSG", EBADMSG, 9},
#endif
#ifdef EBUSY
    {"EBUSY", EBUSY, 10},
#endif
#ifdef ECANCELED
    {"ECANCELED", ECANCELED, 11},
#endif
#ifdef ECHILD
    {"ECHILD", ECHILD, 12},
#endif
#ifdef ECONNABORTED
    {"ECONNABORTED", ECONNABORTED, 13},
#endif
#ifdef ECONNREFUSED
    {"ECONNREFUSED", ECONNREFUSED, 14},
#endif
#ifdef ECONNRESET
    {"ECONNRESET", ECONNRESET, 15},
#endif
#ifdef EDEADLK
    {"EDEADLK", EDEADLK, 16},
#endif
#ifdef EDESTADDRREQ
    {"EDESTADDRREQ", EDESTADDRREQ, 17},
#endif
#ifdef EDOM
    {"EDOM", EDOM, 18},
#endif
#ifdef EDQUOT
    {"EDQUOT", EDQUOT, 19},
#endif
#ifdef EEXIST
    {"EEXIST", EEXIST, 20},
#endif
#ifdef EFAULT
    {"EFAULT", EFAULT, 21},
#endif
#ifdef EFBIG
    {"EFBIG", EFBIG, 22},
#endif
#ifdef EHOSTDOWN
    {"EHOSTDOWN", EHOSTDOWN, 23},
#endif
#ifdef EHOSTUNREACH
    {"EHOSTUNREACH", EHOSTUNREACH, 24},
#endif
#ifdef EHWPOISON
    {"EHWPOISON", EHWPOISON, 98},
#endif
#ifdef EIDRM
    {"EIDRM", EIDRM, 25},
#endif
#ifdef EILSEQ
    {"EILSEQ", EILSEQ, 26},
#endif
#ifdef EINPROGRESS
    {"EINPROGRESS", EINPROGRESS, 27},
#endif
#ifdef EINTR
    {"EINTR", EINTR, 28},
#endif
#ifdef EINVAL
    {"EINVAL", EINVAL, 29},
#endif
#ifdef EIO
    {"EIO", EIO, 30},
#endif
#ifdef EISCONN
    {"EISCONN", EISCONN, 31},
#endif
#ifdef EISDIR
    {"EISDIR", EISDIR, 32},
#endif
#ifdef EKEYEXPIRED
    {"EKEYEXPIRED", EKEYEXPIRED, 92},
#endif
#ifdef EKEYREJECTED
    {"EKEYREJECTED", EKEYREJECTED, 94},
#endif
#ifdef EKEYREVOKED
    {"EKEYREVOKED", EKEYREVOKED, 93},
#endif
#ifdef ELOOP
    {"ELOOP", ELOOP, 33},
#endif
#ifdef EMEDIUMTYPE
    {"EMEDIUMTYPE", EMEDIUMTYPE, 90},
#endif
#ifdef EMFILE
    {"EMFILE", EMFILE, 34},
#endif
#ifdef EMLINK
    {"EMLINK", EMLINK, 35},
#endif
#ifdef EMSGSIZE
    {"EMSGSIZE", EMSGSIZE, 36},
#endif
#ifdef EMULTIHOP
    {"EMULTIHOP", EMULTIHOP, 37},
#endif
#ifdef ENAMETOOLONG
    {"ENAMETOOLONG", ENAMETOOLONG, 38},
#endif
#ifdef ENETDOWN
    {"ENETDOWN", ENETDOWN, 39},
#endif
#ifdef ENETRESET
    {"ENETRESET", ENETRESET, 40},
#endif
#ifdef ENETUNREACH
    {"ENETUNREACH", ENETUNREACH, 41},
#endif
#ifdef ENFILE
    {"ENFILE", ENFILE, 42},
#endif
#ifdef ENOBUFS
    {"ENOBUFS", ENOBUFS, 43},
#endif
#ifdef ENODATA
    {"ENODATA", ENODATA, 44},
#endif
#ifdef ENODEV
    {"ENODEV", ENODEV, 45},
#endif
#ifdef ENOENT
    {"ENOENT", ENOENT, 46},
#endif
#ifdef ENOEXEC
    {"ENOEXEC", ENOEXEC, 47},
#endif
#ifdef ENOKEY
    {"ENOKEY", ENOKEY, 91},
#endif
#ifdef ENOLCK
    {"ENOLCK", ENOLCK, 48},
#endif
#ifdef ENOLINK
    {"ENOLINK", ENOLINK, 49},
#endif
#ifdef ENOMEDIUM
    {"ENOMEDIUM", ENOMEDIUM, 89},
#endif
#ifdef ENOMEM
    {"ENOMEM", ENOMEM, 50},
#endif
#ifdef ENOMSG
    {"ENOMSG", ENOMSG, 51},
#endif
#ifdef ENOPROTOOPT
    {"ENOPROTOOPT", ENOPROTOOPT, 52},
#endif
#ifdef ENOSPC
    {"ENOSPC", ENOSPC, 53},
#endif
#ifdef ENOSR
    {"ENOSR", ENOSR, 54},
#endif
#ifdef ENOSTR
    {"ENOSTR", ENOSTR, 55},
#endif
#ifdef ENOSYS
    {"ENOSYS", ENOSYS, 56},
#endif
#ifdef ENOTBLK
    {"ENOTBLK", ENOTBLK, 57},
#endif
#ifdef ENOTCONN
    {"ENOTCONN", ENOTCONN, 58},
#endif
#ifdef ENOTDIR
    {"ENOTDIR", ENOTDIR, 59},
#endif
#if defined(ENOTEMPTY)
    {"ENOTEMPTY", ENOTEMPTY, ENOTEMPTY == EEXIST ? 20 : 60},
#endif
#ifdef ENOTRECOVERABLE
    {"ENOTRECOVERABLE", ENOTRECOVERABLE, 61},
#endif
#ifdef ENOTSOCK
    {"ENOTSOCK", ENOTSOCK, 62},
#endif
#ifdef ENOTSUP
    {"ENOTSUP", ENOTSUP, 63},
#endif
#ifdef ENOTTY
    {"ENOTTY", ENOTTY, 64},
#endif
#ifdef ENXIO
    {"ENXIO", ENXIO, 65},
#endif
#ifdef EOVERFLOW
    {"EOVERFLOW", EOVERFLOW, 66},
#endif
#ifdef EOWNERDEAD
    {"EOWNERDEAD", EOWNERDEAD, 67},
#endif
#ifdef EPERM
    {"EPERM", EPERM, 68},
#endif
#ifdef EPFNOSUPPORT
    {"EPFNOSUPPORT", EPFNOSUPPORT, 69},
#endif
#ifdef EPIPE
    {"EPIPE", EPIPE, 70},
#endif
#ifdef EPROTO
    {"EPROTO", EPROTO, 71},
#endif
#ifdef EPROTONOSUPPORT
    {"EPROTONOSUPPORT", EPROTONOSUPPORT, 72},
#endif
#ifdef EPROTOTYPE
    {"EPROTOTYPE", EPROTOTYPE, 73},
#endif
#ifdef ERANGE
    {"ERANGE", ERANGE, 74},
#endif
#ifdef EREMOTE
    {"EREMOTE", EREMOTE, 88},
#endif
#ifdef EREMOTEIO
    {"EREMOTEIO", EREMOTEIO, 97},
#endif
#ifdef ERFKILL
    {"ERFKILL", ERFKILL, 99},
#endif
#ifdef EROFS
    {"EROFS", EROFS, 75},
#endif
#ifdef ESHUTDOWN
    {"ESHUTDOWN", ESHUTDOWN, 76},
#endif
#ifdef ESOCKTNOSUPPORT
    {"ESOCKTNOSUPPORT", ESOCKTNOSUPPORT, 77},
#endif
#ifdef ESPIPE
    {"ESPIPE", ESPIPE, 78},
#endif
#ifdef ESRCH
    {"ESRCH", ESRCH, 79},
#endif
#ifdef ESTALE
    {"ESTALE", ESTALE, 80},
#endif
#ifdef ESTRPIPE
    {"ESTRPIPE", ESTRPIPE, 95},
#endif
#ifdef ETIME
    {"ETIME", ETIME, 81},
#endif
#ifdef ETIMEDOUT
    {"ETIMEDOUT", ETIMEDOUT, 82},
#endif
#ifdef ETOOMANYREFS
    {"ETOOMANYREFS", ETOOMANYREFS, 83},
#endif
#ifdef ETXTBSY
    {"ETXTBSY", ETXTBSY, 84},
#endif
#ifdef EUCLEAN
    {"EUCLEAN", EUCLEAN, 96},
#endif
#ifdef EUSERS
    {"EUSERS", EUSERS, 85},
#endif
#ifdef EXDEV
    {"EXDEV", EXDEV, 86},
#endif
#ifdef ERESTART
    {"ERESTART", ERESTART, 28},
#endif
#ifdef ENONET
    {"ENONET", ENONET, 39},
#endif
#ifdef ECOMM
    {"ECOMM", ECOMM, 30},
#endif
#ifdef ENOPKG
    {"ENOPKG", ENOPKG, 56},
#endif
#ifdef ENOTUNIQ
    {"ENOTUNIQ", ENOTUNIQ, 20},
#endif
#ifdef EREMCHG
    {"EREMCHG", EREMCHG, 4},
#endif
#ifdef ECHRNG
    {"ECHRNG", ECHRNG, 74},
#endif
#ifdef ELNRNG
    {"ELNRNG", ELNRNG, 74},
#endif
#ifdef EL2NSYNC
    {"EL2NSYNC", EL2NSYNC, 30},
#endif
#ifdef EL3HLT
    {"EL3HLT", EL3HLT, 30},
#endif
#ifdef EL3RST
    {"EL3RST", EL3RST, 30},
#endif
#ifdef EL2HLT
    {"EL2HLT", EL2HLT, 30},
#endif
#ifdef EUNATCH
    {"EUNATCH", EUNATCH, 65},
#endif
#ifdef ENOCSI
    {"ENOCSI", ENOCSI, 65},
#endif
#ifdef EBADE
    {"EBADE", EBADE, 29},
#endif
#ifdef EBADR
    {"EBADR", EBADR, 8},
#endif
#ifdef EXFULL
    {"EXFULL", EXFULL, 53},
#endif
#ifdef ENOANO
    {"ENOANO", ENOANO, 53},
#endif
#ifdef EBADRQC
    {"EBADRQC", EBADRQC, 29},
#endif
#ifdef EBADSLT
    {"EBADSLT", EBADSLT, 29},
#endif
#ifdef EBFONT
    {"EBFONT", EBFONT, 29},
#endif
#ifdef EADV
    {"EADV", EADV, 30},
#endif
#ifdef ESRMNT
    {"ESRMNT", ESRMNT, 30},
#endif
#ifdef EDOTDOT
    {"EDOTDOT", EDOTDOT, 30},
#endif
#ifdef ELIBACC
    {"ELIBACC", ELIBACC, 47},
#endif
#ifdef ELIBBAD
    {"ELIBBAD", ELIBBAD, 47},
#endif
#ifdef ELIBSCN
    {"ELIBSCN", ELIBSCN, 47},
#endif
#ifdef ELIBMAX
    {"ELIBMAX", ELIBMAX, 47},
#endif
#ifdef ELIBEXEC
    {"ELIBEXEC", ELIBEXEC, 47},
#endif
#ifdef ENOTNAM
    {"ENOTNAM", ENOTNAM, 29},
#endif
#ifdef ENAVAIL
    {"ENAVAIL", ENAVAIL, 53},
#endif
#ifdef EISNAM
    {"EISNAM", EISNAM, 29},
#endif
#ifdef EWOULDBLOCK
    {"EWOULDBLOCK", EWOULDBLOCK, 6},
#endif
#ifdef EOPNOTSUPP
    {"EOPNOTSUPP", EOPNOTSUPP, 63},
#endif
#ifdef EDEADLOCK
    {"EDEADLOCK", EDEADLOCK, 16},
#endif
#ifdef ENOATTR
    {"ENOATTR", ENOATTR, 44},
#endif
};

// The expected side is a literal, not a VESK_ constant, so a renumbered header cannot shift both
// sides together and pass.
TEST(ErrTrans, EachHostNameGivesItsPinnedKernelNumber)
{
	// Names that are equal on this host are each tried, so the same input may be translated twice
	// and must satisfy both rows.
	for (const auto &n : host_names)
		EXPECT_EQ(veskuser_component_errtrans(n.host), n.kern) << n.name;
}

// Collects the host values that have a row above. It is a set because names can coincide: where
// EWOULDBLOCK equals EAGAIN, the two rows leave one element. Its contents depend on the host the
// test is compiled for.
std::set<int> named_hosts()
{
	std::set<int> s;
	for (const auto &n : host_names)
		s.insert(n.host);
	return s;
}

#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 32)
// The C library knows the host's names: none may be missing above.
TEST(ErrTrans, EveryNameTheHostHasIsTranslated)
{
	// Compared by value, not by name, so a number the C library reports under one of two equal
	// names counts as known if either has a row.
	const std::set<int> known = named_hosts();
	// strerrorname_np returns null for a number without a name, and such gaps are skipped.
	for (int e = 1; e < 4096; e++)
		if (const char *name = strerrorname_np(e)) {
			// This checks that the table is complete, not what the translation returns. A failure
			// is answered by adding a row, whose number the row-by-row test then checks.
			EXPECT_TRUE(known.count(e)) << name << " (" << e << ")";
		}
}
#endif

TEST(ErrTrans, ZeroIsZeroAndEveryOtherNumberIsAKernelError)
{
	// Zero means success and must stay so; the sweep below starts at 1 because it demands a
	// nonzero result.
	EXPECT_EQ(veskuser_component_errtrans(0), 0);
	const std::set<int> known = named_hosts();
	for (int e = 1; e <= 4095; e++) {
		const int k = veskuser_component_errtrans(e);
		// ASSERT stops at the first result out of range, as a broken default would otherwise
		// report thousands of failures. A negative or zero result fails here, so an error can
		// never turn into success.
		ASSERT_GE(k, 1) << "host " << e;
		ASSERT_LE(k, VESK_ELAST) << "host " << e;
		// Named values are only held to the range here, their exact numbers being checked row by
		// row. For the rest the result must be exactly VESK_EIO, so a name that is translated to
		// something else but has no row is caught even where the C library cannot list its names.
		if (!known.count(e)) {
			EXPECT_EQ(k, VESK_EIO) << "unnamed host " << e;
		}
	}
}

// Covers inputs outside the 1 to 4095 sweep, which must neither be read as negated errors nor run
// past a lookup.
TEST(ErrTrans, NumbersNoHostNameHasGiveEIO)
{
	const std::set<int> known = named_hosts();
	// -EAGAIN must give VESK_EIO, not the 6 that EAGAIN gives. INT_MIN has no positive counterpart
	// in int, so negating it would overflow; 4096 is the first value above the sweep. Values that
	// have a row are skipped, since a host may number its errors in these ranges.
	for (int e : {-1, -2, -EAGAIN, -4095, -4096, INT_MIN, INT_MIN + 1,
		      4096, 65536, INT_MAX})
		if (!known.count(e)) {
			EXPECT_EQ(veskuser_component_errtrans(e), VESK_EIO) << e;
		}
}

}  // namespace
