// Host errno values to the kernel's error numbers.
//
// One table keyed by symbolic name, each host name guarded because hosts
// differ in which they define, folded at compile time into a dense array
// indexed by the host value.

#include <vesk/veskuser_errno.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>

#include "veskuser_int.h"

namespace {

struct errmap {
	int host;
	int kern;
};

constexpr errmap table[] = {
#ifdef E2BIG
	{E2BIG, VESK_E2BIG},
#endif
#ifdef EACCES
	{EACCES, VESK_EACCES},
#endif
#ifdef EADDRINUSE
	{EADDRINUSE, VESK_EADDRINUSE},
#endif
#ifdef EADDRNOTAVAIL
	{EADDRNOTAVAIL, VESK_EADDRNOTAVAIL},
#endif
#ifdef EAFNOSUPPORT
	{EAFNOSUPPORT, VESK_EAFNOSUPPORT},
#endif
#ifdef EAGAIN
	{EAGAIN, VESK_EAGAIN},
#endif
#ifdef EALREADY
	{EALREADY, VESK_EALREADY},
#endif
#ifdef EBADF
	{EBADF, VESK_EBADF},
#endif
#ifdef EBADMSG
	{EBADMSG, VESK_EBADMSG},
#endif
#ifdef EBUSY
	{EBUSY, VESK_EBUSY},
#endif
#ifdef ECANCELED
	{ECANCELED, VESK_ECANCELED},
#endif
#ifdef ECHILD
	{ECHILD, VESK_ECHILD},
#endif
#ifdef ECONNABORTED
	{ECONNABORTED, VESK_ECONNABORTED},
#endif
#ifdef ECONNREFUSED
	{ECONNREFUSED, VESK_ECONNREFUSED},
#endif
#ifdef ECONNRESET
	{ECONNRESET, VESK_ECONNRESET},
#endif
#ifdef EDEADLK
	{EDEADLK, VESK_EDEADLK},
#endif
#ifdef EDESTADDRREQ
	{EDESTADDRREQ, VESK_EDESTADDRREQ},
#endif
#ifdef EDOM
	{EDOM, VESK_EDOM},
#endif
#ifdef EDQUOT
	{EDQUOT, VESK_EDQUOT},
#endif
#ifdef EEXIST
	{EEXIST, VESK_EEXIST},
#endif
#ifdef EFAULT
	{EFAULT, VESK_EFAULT},
#endif
#ifdef EFBIG
	{EFBIG, VESK_EFBIG},
#endif
#ifdef EHOSTDOWN
	{EHOSTDOWN, VESK_EHOSTDOWN},
#endif
#ifdef EHOSTUNREACH
	{EHOSTUNREACH, VESK_EHOSTUNREACH},
#endif
#ifdef EIDRM
	{EIDRM, VESK_EIDRM},
#endif
#ifdef EILSEQ
	{EILSEQ, VESK_EILSEQ},
#endif
#ifdef EINPROGRESS
	{EINPROGRESS, VESK_EINPROGRESS},
#endif
#ifdef EINTR
	{EINTR, VESK_EINTR},
#endif
#ifdef EINVAL
	{EINVAL, VESK_EINVAL},
#endif
#ifdef EIO
	{EIO, VESK_EIO},
#endif
#ifdef EISCONN
	{EISCONN, VESK_EISCONN},
#endif
#ifdef EISDIR
	{EISDIR, VESK_EISDIR},
#endif
#ifdef ELOOP
	{ELOOP, VESK_ELOOP},
#endif
#ifdef EMFILE
	{EMFILE, VESK_EMFILE},
#endif
#ifdef EMLINK
	{EMLINK, VESK_EMLINK},
#endif
#ifdef EMSGSIZE
	{EMSGSIZE, VESK_EMSGSIZE},
#endif
#ifdef EMULTIHOP
	{EMULTIHOP, VESK_EMULTIHOP},
#endif
#ifdef ENAMETOOLONG
	{ENAMETOOLONG, VESK_ENAMETOOLONG},
#endif
#ifdef ENETDOWN
	{ENETDOWN, VESK_ENETDOWN},
#endif
#ifdef ENETRESET
	{ENETRESET, VESK_ENETRESET},
#endif
#ifdef ENETUNREACH
	{ENETUNREACH, VESK_ENETUNREACH},
#endif
#ifdef ENFILE
	{ENFILE, VESK_ENFILE},
#endif
#ifdef ENOBUFS
	{ENOBUFS, VESK_ENOBUFS},
#endif
#ifdef ENODATA
	{ENODATA, VESK_ENODATA},
#endif
#ifdef ENODEV
	{ENODEV, VESK_ENODEV},
#endif
#ifdef ENOENT
	{ENOENT, VESK_ENOENT},
#endif
#ifdef ENOEXEC
	{ENOEXEC, VESK_ENOEXEC},
#endif
#ifdef ENOLCK
	{ENOLCK, VESK_ENOLCK},
#endif
#ifdef ENOLINK
	{ENOLINK, VESK_ENOLINK},
#endif
#ifdef ENOMEM
	{ENOMEM, VESK_ENOMEM},
#endif
#ifdef ENOMSG
	{ENOMSG, VESK_ENOMSG},
#endif
#ifdef ENOPROTOOPT
	{ENOPROTOOPT, VESK_ENOPROTOOPT},
#endif
#ifdef ENOSPC
	{ENOSPC, VESK_ENOSPC},
#endif
#ifdef ENOSR
	{ENOSR, VESK_ENOSR},
#endif
#ifdef ENOSTR
	{ENOSTR, VESK_ENOSTR},
#endif
#ifdef ENOSYS
	{ENOSYS, VESK_ENOSYS},
#endif
#ifdef ENOTBLK
	{ENOTBLK, VESK_ENOTBLK},
#endif
#ifdef ENOTCONN
	{ENOTCONN, VESK_ENOTCONN},
#endif
#ifdef ENOTDIR
	{ENOTDIR, VESK_ENOTDIR},
#endif
#ifdef ENOTEMPTY
	{ENOTEMPTY, VESK_ENOTEMPTY},
#endif
#ifdef ENOTRECOVERABLE
	{ENOTRECOVERABLE, VESK_ENOTRECOVERABLE},
#endif
#ifdef ENOTSOCK
	{ENOTSOCK, VESK_ENOTSOCK},
#endif
#ifdef ENOTSUP
	{ENOTSUP, VESK_ENOTSUP},
#endif
#ifdef ENOTTY
	{ENOTTY, VESK_ENOTTY},
#endif
#ifdef ENXIO
	{ENXIO, VESK_ENXIO},
#endif
#ifdef EOVERFLOW
	{EOVERFLOW, VESK_EOVERFLOW},
#endif
#ifdef EOWNERDEAD
	{EOWNERDEAD, VESK_EOWNERDEAD},
#endif
#ifdef EPERM
	{EPERM, VESK_EPERM},
#endif
#ifdef EPFNOSUPPORT
	{EPFNOSUPPORT, VESK_EPFNOSUPPORT},
#endif
#ifdef EPIPE
	{EPIPE, VESK_EPIPE},
#endif
#ifdef EPROTO
	{EPROTO, VESK_EPROTO},
#endif
#ifdef EPROTONOSUPPORT
	{EPROTONOSUPPORT, VESK_EPROTONOSUPPORT},
#endif
#ifdef EPROTOTYPE
	{EPROTOTYPE, VESK_EPROTOTYPE},
#endif
#ifdef ERANGE
	{ERANGE, VESK_ERANGE},
#endif
#ifdef EROFS
	{EROFS, VESK_EROFS},
#endif
#ifdef ESHUTDOWN
	{ESHUTDOWN, VESK_ESHUTDOWN},
#endif
#ifdef ESOCKTNOSUPPORT
	{ESOCKTNOSUPPORT, VESK_ESOCKTNOSUPPORT},
#endif
#ifdef ESPIPE
	{ESPIPE, VESK_ESPIPE},
#endif
#ifdef ESRCH
	{ESRCH, VESK_ESRCH},
#endif
#ifdef ESTALE
	{ESTALE, VESK_ESTALE},
#endif
#ifdef ETIME
	{ETIME, VESK_ETIME},
#endif
#ifdef ETIMEDOUT
	{ETIMEDOUT, VESK_ETIMEDOUT},
#endif
#ifdef ETOOMANYREFS
	{ETOOMANYREFS, VESK_ETOOMANYREFS},
#endif
#ifdef ETXTBSY
	{ETXTBSY, VESK_ETXTBSY},
#endif
#ifdef EUSERS
	{EUSERS, VESK_EUSERS},
#endif
#ifdef EXDEV
	{EXDEV, VESK_EXDEV},
#endif
// Alternative host names for one condition: listed only where the host
// gives them a number of their own.
#if defined(EWOULDBLOCK) && EWOULDBLOCK != EAGAIN
	{EWOULDBLOCK, VESK_EAGAIN},
#endif
#if defined(EOPNOTSUPP) && EOPNOTSUPP != ENOTSUP
	{EOPNOTSUPP, VESK_ENOTSUP},
#endif
#if defined(EDEADLOCK) && EDEADLOCK != EDEADLK
	{EDEADLOCK, VESK_EDEADLK},
#endif
};

// What a host error with no kernel name, or a negative number, becomes.
constexpr int unmapped = VESK_EIO;

constexpr int host_max = [] {
	int m = 0;
	for (const errmap &e : table)
		m = std::max(m, e.host);
	return m;
}();

static_assert(host_max < 4096, "host errno values too sparse for a table");
static_assert(VESK_ELAST < 256, "kernel error numbers must fit a byte");

constexpr bool table_is_sound()
{
	for (std::size_t i = 0; i < std::size(table); i++) {
		if (table[i].host <= 0 || table[i].kern <= 0)
			return false;
		for (std::size_t j = 0; j < i; j++)
			if (table[j].host == table[i].host)
				return false;  // an alias listed twice
	}
	return true;
}
static_assert(table_is_sound(), "error table has a duplicate or zero entry");

constexpr auto dense = [] {
	std::array<unsigned char, host_max + 1> d{};
	d.fill(static_cast<unsigned char>(unmapped));
	d[0] = 0;
	for (const errmap &e : table)
		d[static_cast<std::size_t>(e.host)] =
		    static_cast<unsigned char>(e.kern);
	return d;
}();

}  // namespace

extern "C" int veskuser__errtrans(int hosterr)
{
	// The unsigned compare also sends negative numbers to unmapped.
	if (static_cast<unsigned>(hosterr) <= static_cast<unsigned>(host_max))
		return dense[static_cast<unsigned>(hosterr)];
	return unmapped;
}
