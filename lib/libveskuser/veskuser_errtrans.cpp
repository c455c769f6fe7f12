// SPDX-License-Identifier: BSD-2-Clause
// Host errno values to the kernel's error numbers.
//
// One switch over every host name the kernel has a number for, each name
// guarded because hosts differ in which they define.  A switch builds on
// any POSIX host, whatever its values (sparse, large or negative), and on
// Linux the compiler folds it into one bounds check and a table load.

#include <vesk/veskuser_errno.h>

#include <errno.h>

#include "veskuser_int.h"

extern "C" int veskuser__errtrans(int hosterr)
{
	switch (hosterr) {
	case 0:
		return 0;

	// Conditions the kernel has a name of its own for.
#ifdef E2BIG
	case E2BIG:
		return VESK_E2BIG;
#endif
#ifdef EACCES
	case EACCES:
		return VESK_EACCES;
#endif
#ifdef EADDRINUSE
	case EADDRINUSE:
		return VESK_EADDRINUSE;
#endif
#ifdef EADDRNOTAVAIL
	case EADDRNOTAVAIL:
		return VESK_EADDRNOTAVAIL;
#endif
#ifdef EAFNOSUPPORT
	case EAFNOSUPPORT:
		return VESK_EAFNOSUPPORT;
#endif
#ifdef EAGAIN
	case EAGAIN:
		return VESK_EAGAIN;
#endif
#ifdef EALREADY
	case EALREADY:
		return VESK_EALREADY;
#endif
#ifdef EBADF
	case EBADF:
		return VESK_EBADF;
#endif
#ifdef EBADFD
	case EBADFD:
		return VESK_EBADFD;
#endif
#ifdef EBADMSG
	case EBADMSG:
		return VESK_EBADMSG;
#endif
#ifdef EBUSY
	case EBUSY:
		return VESK_EBUSY;
#endif
#ifdef ECANCELED
	case ECANCELED:
		return VESK_ECANCELED;
#endif
#ifdef ECHILD
	case ECHILD:
		return VESK_ECHILD;
#endif
#ifdef ECONNABORTED
	case ECONNABORTED:
		return VESK_ECONNABORTED;
#endif
#ifdef ECONNREFUSED
	case ECONNREFUSED:
		return VESK_ECONNREFUSED;
#endif
#ifdef ECONNRESET
	case ECONNRESET:
		return VESK_ECONNRESET;
#endif
#ifdef EDEADLK
	case EDEADLK:
		return VESK_EDEADLK;
#endif
#ifdef EDESTADDRREQ
	case EDESTADDRREQ:
		return VESK_EDESTADDRREQ;
#endif
#ifdef EDOM
	case EDOM:
		return VESK_EDOM;
#endif
#ifdef EDQUOT
	case EDQUOT:
		return VESK_EDQUOT;
#endif
#ifdef EEXIST
	case EEXIST:
		return VESK_EEXIST;
#endif
#ifdef EFAULT
	case EFAULT:
		return VESK_EFAULT;
#endif
#ifdef EFBIG
	case EFBIG:
		return VESK_EFBIG;
#endif
#ifdef EHOSTDOWN
	case EHOSTDOWN:
		return VESK_EHOSTDOWN;
#endif
#ifdef EHOSTUNREACH
	case EHOSTUNREACH:
		return VESK_EHOSTUNREACH;
#endif
#ifdef EHWPOISON
	case EHWPOISON:
		return VESK_EHWPOISON;
#endif
#ifdef EIDRM
	case EIDRM:
		return VESK_EIDRM;
#endif
#ifdef EILSEQ
	case EILSEQ:
		return VESK_EILSEQ;
#endif
#ifdef EINPROGRESS
	case EINPROGRESS:
		return VESK_EINPROGRESS;
#endif
#ifdef EINTR
	case EINTR:
		return VESK_EINTR;
#endif
#ifdef EINVAL
	case EINVAL:
		return VESK_EINVAL;
#endif
#ifdef EIO
	case EIO:
		return VESK_EIO;
#endif
#ifdef EISCONN
	case EISCONN:
		return VESK_EISCONN;
#endif
#ifdef EISDIR
	case EISDIR:
		return VESK_EISDIR;
#endif
#ifdef EKEYEXPIRED
	case EKEYEXPIRED:
		return VESK_EKEYEXPIRED;
#endif
#ifdef EKEYREJECTED
	case EKEYREJECTED:
		return VESK_EKEYREJECTED;
#endif
#ifdef EKEYREVOKED
	case EKEYREVOKED:
		return VESK_EKEYREVOKED;
#endif
#ifdef ELOOP
	case ELOOP:
		return VESK_ELOOP;
#endif
#ifdef EMEDIUMTYPE
	case EMEDIUMTYPE:
		return VESK_EMEDIUMTYPE;
#endif
#ifdef EMFILE
	case EMFILE:
		return VESK_EMFILE;
#endif
#ifdef EMLINK
	case EMLINK:
		return VESK_EMLINK;
#endif
#ifdef EMSGSIZE
	case EMSGSIZE:
		return VESK_EMSGSIZE;
#endif
#ifdef EMULTIHOP
	case EMULTIHOP:
		return VESK_EMULTIHOP;
#endif
#ifdef ENAMETOOLONG
	case ENAMETOOLONG:
		return VESK_ENAMETOOLONG;
#endif
#ifdef ENETDOWN
	case ENETDOWN:
		return VESK_ENETDOWN;
#endif
#ifdef ENETRESET
	case ENETRESET:
		return VESK_ENETRESET;
#endif
#ifdef ENETUNREACH
	case ENETUNREACH:
		return VESK_ENETUNREACH;
#endif
#ifdef ENFILE
	case ENFILE:
		return VESK_ENFILE;
#endif
#ifdef ENOBUFS
	case ENOBUFS:
		return VESK_ENOBUFS;
#endif
#ifdef ENODATA
	case ENODATA:
		return VESK_ENODATA;
#endif
#ifdef ENODEV
	case ENODEV:
		return VESK_ENODEV;
#endif
#ifdef ENOENT
	case ENOENT:
		return VESK_ENOENT;
#endif
#ifdef ENOEXEC
	case ENOEXEC:
		return VESK_ENOEXEC;
#endif
#ifdef ENOKEY
	case ENOKEY:
		return VESK_ENOKEY;
#endif
#ifdef ENOLCK
	case ENOLCK:
		return VESK_ENOLCK;
#endif
#ifdef ENOLINK
	case ENOLINK:
		return VESK_ENOLINK;
#endif
#ifdef ENOMEDIUM
	case ENOMEDIUM:
		return VESK_ENOMEDIUM;
#endif
#ifdef ENOMEM
	case ENOMEM:
		return VESK_ENOMEM;
#endif
#ifdef ENOMSG
	case ENOMSG:
		return VESK_ENOMSG;
#endif
#ifdef ENOPROTOOPT
	case ENOPROTOOPT:
		return VESK_ENOPROTOOPT;
#endif
#ifdef ENOSPC
	case ENOSPC:
		return VESK_ENOSPC;
#endif
#ifdef ENOSR
	case ENOSR:
		return VESK_ENOSR;
#endif
#ifdef ENOSTR
	case ENOSTR:
		return VESK_ENOSTR;
#endif
#ifdef ENOSYS
	case ENOSYS:
		return VESK_ENOSYS;
#endif
#ifdef ENOTBLK
	case ENOTBLK:
		return VESK_ENOTBLK;
#endif
#ifdef ENOTCONN
	case ENOTCONN:
		return VESK_ENOTCONN;
#endif
#ifdef ENOTDIR
	case ENOTDIR:
		return VESK_ENOTDIR;
#endif
// POSIX lets ENOTEMPTY share EEXIST's number, which then covers both.
#if defined(ENOTEMPTY) && ENOTEMPTY != EEXIST
	case ENOTEMPTY:
		return VESK_ENOTEMPTY;
#endif
#ifdef ENOTRECOVERABLE
	case ENOTRECOVERABLE:
		return VESK_ENOTRECOVERABLE;
#endif
#ifdef ENOTSOCK
	case ENOTSOCK:
		return VESK_ENOTSOCK;
#endif
#ifdef ENOTSUP
	case ENOTSUP:
		return VESK_ENOTSUP;
#endif
#ifdef ENOTTY
	case ENOTTY:
		return VESK_ENOTTY;
#endif
#ifdef ENXIO
	case ENXIO:
		return VESK_ENXIO;
#endif
#ifdef EOVERFLOW
	case EOVERFLOW:
		return VESK_EOVERFLOW;
#endif
#ifdef EOWNERDEAD
	case EOWNERDEAD:
		return VESK_EOWNERDEAD;
#endif
#ifdef EPERM
	case EPERM:
		return VESK_EPERM;
#endif
#ifdef EPFNOSUPPORT
	case EPFNOSUPPORT:
		return VESK_EPFNOSUPPORT;
#endif
#ifdef EPIPE
	case EPIPE:
		return VESK_EPIPE;
#endif
#ifdef EPROTO
	case EPROTO:
		return VESK_EPROTO;
#endif
#ifdef EPROTONOSUPPORT
	case EPROTONOSUPPORT:
		return VESK_EPROTONOSUPPORT;
#endif
#ifdef EPROTOTYPE
	case EPROTOTYPE:
		return VESK_EPROTOTYPE;
#endif
#ifdef ERANGE
	case ERANGE:
		return VESK_ERANGE;
#endif
#ifdef EREMOTE
	case EREMOTE:
		return VESK_EREMOTE;
#endif
#ifdef EREMOTEIO
	case EREMOTEIO:
		return VESK_EREMOTEIO;
#endif
#ifdef ERFKILL
	case ERFKILL:
		return VESK_ERFKILL;
#endif
#ifdef EROFS
	case EROFS:
		return VESK_EROFS;
#endif
#ifdef ESHUTDOWN
	case ESHUTDOWN:
		return VESK_ESHUTDOWN;
#endif
#ifdef ESOCKTNOSUPPORT
	case ESOCKTNOSUPPORT:
		return VESK_ESOCKTNOSUPPORT;
#endif
#ifdef ESPIPE
	case ESPIPE:
		return VESK_ESPIPE;
#endif
#ifdef ESRCH
	case ESRCH:
		return VESK_ESRCH;
#endif
#ifdef ESTALE
	case ESTALE:
		return VESK_ESTALE;
#endif
#ifdef ESTRPIPE
	case ESTRPIPE:
		return VESK_ESTRPIPE;
#endif
#ifdef ETIME
	case ETIME:
		return VESK_ETIME;
#endif
#ifdef ETIMEDOUT
	case ETIMEDOUT:
		return VESK_ETIMEDOUT;
#endif
#ifdef ETOOMANYREFS
	case ETOOMANYREFS:
		return VESK_ETOOMANYREFS;
#endif
#ifdef ETXTBSY
	case ETXTBSY:
		return VESK_ETXTBSY;
#endif
#ifdef EUCLEAN
	case EUCLEAN:
		return VESK_EUCLEAN;
#endif
#ifdef EUSERS
	case EUSERS:
		return VESK_EUSERS;
#endif
#ifdef EXDEV
	case EXDEV:
		return VESK_EXDEV;
#endif

	// Host names the kernel has no number for: the nearest by meaning.
#ifdef ERESTART
	case ERESTART:  // interrupted; should be restarted
		return VESK_EINTR;
#endif
#ifdef ENONET
	case ENONET:  // machine is not on the network
		return VESK_ENETDOWN;
#endif
#ifdef ECOMM
	case ECOMM:  // communication error on send
		return VESK_EIO;
#endif
#ifdef ENOPKG
	case ENOPKG:  // package not installed
		return VESK_ENOSYS;
#endif
#ifdef ENOTUNIQ
	case ENOTUNIQ:  // name not unique on network
		return VESK_EEXIST;
#endif
#ifdef EREMCHG
	case EREMCHG:  // remote address changed
		return VESK_EADDRNOTAVAIL;
#endif
#ifdef ECHRNG
	case ECHRNG:  // channel number out of range
		return VESK_ERANGE;
#endif
#ifdef ELNRNG
	case ELNRNG:  // link number out of range
		return VESK_ERANGE;
#endif
#ifdef EL2NSYNC
	case EL2NSYNC:  // level 2 not synchronized
		return VESK_EIO;
#endif
#ifdef EL3HLT
	case EL3HLT:  // level 3 halted
		return VESK_EIO;
#endif
#ifdef EL3RST
	case EL3RST:  // level 3 reset
		return VESK_EIO;
#endif
#ifdef EL2HLT
	case EL2HLT:  // level 2 halted
		return VESK_EIO;
#endif
#ifdef EUNATCH
	case EUNATCH:  // protocol driver not attached
		return VESK_ENXIO;
#endif
#ifdef ENOCSI
	case ENOCSI:  // no CSI structure available
		return VESK_ENXIO;
#endif
#ifdef EBADE
	case EBADE:  // invalid exchange
		return VESK_EINVAL;
#endif
#ifdef EBADR
	case EBADR:  // invalid request descriptor
		return VESK_EBADF;
#endif
#ifdef EXFULL
	case EXFULL:  // exchange full
		return VESK_ENOSPC;
#endif
#ifdef ENOANO
	case ENOANO:  // no anode
		return VESK_ENOSPC;
#endif
#ifdef EBADRQC
	case EBADRQC:  // invalid request code
		return VESK_EINVAL;
#endif
#ifdef EBADSLT
	case EBADSLT:  // invalid slot
		return VESK_EINVAL;
#endif
#ifdef EBFONT
	case EBFONT:  // bad font file format
		return VESK_EINVAL;
#endif
#ifdef EADV
	case EADV:  // advertise error
		return VESK_EIO;
#endif
#ifdef ESRMNT
	case ESRMNT:  // srmount error
		return VESK_EIO;
#endif
#ifdef EDOTDOT
	case EDOTDOT:  // RFS specific error
		return VESK_EIO;
#endif
#ifdef ELIBACC
	case ELIBACC:  // cannot access a needed shared library
		return VESK_ENOEXEC;
#endif
#ifdef ELIBBAD
	case ELIBBAD:  // accessing a corrupted shared library
		return VESK_ENOEXEC;
#endif
#ifdef ELIBSCN
	case ELIBSCN:  // .lib section in a.out corrupted
		return VESK_ENOEXEC;
#endif
#ifdef ELIBMAX
	case ELIBMAX:  // linking in too many shared libraries
		return VESK_ENOEXEC;
#endif
#ifdef ELIBEXEC
	case ELIBEXEC:  // cannot exec a shared library directly
		return VESK_ENOEXEC;
#endif
#ifdef ENOTNAM
	case ENOTNAM:  // not a XENIX named type file
		return VESK_EINVAL;
#endif
#ifdef ENAVAIL
	case ENAVAIL:  // no XENIX semaphores available
		return VESK_ENOSPC;
#endif
#ifdef EISNAM
	case EISNAM:  // is a named type file
		return VESK_EINVAL;
#endif

	// Alternative names for one condition, where the host gives them a
	// number of their own (POSIX lets each pair share one).
#if defined(EWOULDBLOCK) && EWOULDBLOCK != EAGAIN
	case EWOULDBLOCK:
		return VESK_EAGAIN;
#endif
#if defined(EOPNOTSUPP) && EOPNOTSUPP != ENOTSUP
	case EOPNOTSUPP:
		return VESK_ENOTSUP;
#endif
#if defined(EDEADLOCK) && EDEADLOCK != EDEADLK
	case EDEADLOCK:
		return VESK_EDEADLK;
#endif
#if defined(ENOATTR) && (!defined(ENODATA) || ENOATTR != ENODATA)
	case ENOATTR:  // extended attributes; Linux calls it ENODATA
		return VESK_ENODATA;
#endif

	// A number the host has no name for, or one no host gives.
	default:
		return VESK_EIO;
	}
}
