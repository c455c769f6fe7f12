/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * veskuser_errno.h - the kernel's error numbers.
 *
 * The kernel numbers its errors on its own; they are not the host's errno
 * values.  veskuser_component_errtrans() maps a host errno value to these.
 * Numbers are append-only: a number, once given, never changes or passes
 * to another name, and a new error takes the next one.  1 to 86 went in
 * the names' alphabetical order; those after are in the order they came.
 */
#ifndef VESK_VESKUSER_ERRNO_H
#define VESK_VESKUSER_ERRNO_H

#define VESK_E2BIG              1
#define VESK_EACCES             2
#define VESK_EADDRINUSE         3
#define VESK_EADDRNOTAVAIL      4
#define VESK_EAFNOSUPPORT       5
#define VESK_EAGAIN             6
#define VESK_EALREADY           7
#define VESK_EBADF              8
#define VESK_EBADMSG            9
#define VESK_EBUSY              10
#define VESK_ECANCELED          11
#define VESK_ECHILD             12
#define VESK_ECONNABORTED       13
#define VESK_ECONNREFUSED       14
#define VESK_ECONNRESET         15
#define VESK_EDEADLK            16
#define VESK_EDESTADDRREQ       17
#define VESK_EDOM               18
#define VESK_EDQUOT             19
#define VESK_EEXIST             20
#define VESK_EFAULT             21
#define VESK_EFBIG              22
#define VESK_EHOSTDOWN          23
#define VESK_EHOSTUNREACH       24
#define VESK_EIDRM              25
#define VESK_EILSEQ             26
#define VESK_EINPROGRESS        27
#define VESK_EINTR              28
#define VESK_EINVAL             29
#define VESK_EIO                30
#define VESK_EISCONN            31
#define VESK_EISDIR             32
#define VESK_ELOOP              33
#define VESK_EMFILE             34
#define VESK_EMLINK             35
#define VESK_EMSGSIZE           36
#define VESK_EMULTIHOP          37
#define VESK_ENAMETOOLONG       38
#define VESK_ENETDOWN           39
#define VESK_ENETRESET          40
#define VESK_ENETUNREACH        41
#define VESK_ENFILE             42
#define VESK_ENOBUFS            43
#define VESK_ENODATA            44
#define VESK_ENODEV             45
#define VESK_ENOENT             46
#define VESK_ENOEXEC            47
#define VESK_ENOLCK             48
#define VESK_ENOLINK            49
#define VESK_ENOMEM             50
#define VESK_ENOMSG             51
#define VESK_ENOPROTOOPT        52
#define VESK_ENOSPC             53
#define VESK_ENOSR              54
#define VESK_ENOSTR             55
#define VESK_ENOSYS             56
#define VESK_ENOTBLK            57
#define VESK_ENOTCONN           58
#define VESK_ENOTDIR            59
#define VESK_ENOTEMPTY          60
#define VESK_ENOTRECOVERABLE    61
#define VESK_ENOTSOCK           62
#define VESK_ENOTSUP            63
#define VESK_ENOTTY             64
#define VESK_ENXIO              65
#define VESK_EOVERFLOW          66
#define VESK_EOWNERDEAD         67
#define VESK_EPERM              68
#define VESK_EPFNOSUPPORT       69
#define VESK_EPIPE              70
#define VESK_EPROTO             71
#define VESK_EPROTONOSUPPORT    72
#define VESK_EPROTOTYPE         73
#define VESK_ERANGE             74
#define VESK_EROFS              75
#define VESK_ESHUTDOWN          76
#define VESK_ESOCKTNOSUPPORT    77
#define VESK_ESPIPE             78
#define VESK_ESRCH              79
#define VESK_ESTALE             80
#define VESK_ETIME              81
#define VESK_ETIMEDOUT          82
#define VESK_ETOOMANYREFS       83
#define VESK_ETXTBSY            84
#define VESK_EUSERS             85
#define VESK_EXDEV              86
#define VESK_EBADFD             87
#define VESK_EREMOTE            88
#define VESK_ENOMEDIUM          89
#define VESK_EMEDIUMTYPE        90
#define VESK_ENOKEY             91
#define VESK_EKEYEXPIRED        92
#define VESK_EKEYREVOKED        93
#define VESK_EKEYREJECTED       94
#define VESK_ESTRPIPE           95
#define VESK_EUCLEAN            96
#define VESK_EREMOTEIO          97
#define VESK_EHWPOISON          98
#define VESK_ERFKILL            99

/* One condition, one number: the host's alternative names. */
#define VESK_EWOULDBLOCK       VESK_EAGAIN
#define VESK_EOPNOTSUPP        VESK_ENOTSUP
#define VESK_EDEADLOCK         VESK_EDEADLK
#define VESK_ENOATTR           VESK_ENODATA

/* Highest number in use. */
#define VESK_ELAST             VESK_ERFKILL

#endif /* VESK_VESKUSER_ERRNO_H */
