// The socket calls that move bytes, each wrapped once: a call interrupted by
// a signal (B_INTERRUPTED, EINTR) is repeated, by the kits' knRetryOnEintr;
// any other failure returns -1 with errno left as the system set it. A
// socket whose TLS handshake is done moves its bytes through its TLS channel
// here (knTLSChannel), with the same results.
// Plain functions on descriptors the caller owns; any thread may call them.
#ifndef _KN_SOCKET_H
#define _KN_SOCKET_H

#include <sys/types.h>
#include <sys/uio.h>

// One send of up to `size` bytes: the count sent (possibly short), or -1. A
// peer that has gone yields -1 (EPIPE), never a SIGPIPE.
ssize_t knSocketSend(int socket, const void* buffer, size_t size);

// One gathering send of the `count` pieces, as writev(2): the count of bytes
// sent (possibly short, possibly ending inside a piece), or -1. Never a
// SIGPIPE.
ssize_t knSocketSendVector(int socket, const iovec* pieces, int count);

// One receive of up to `size` bytes: the count, 0 when the peer closed, or -1.
ssize_t knSocketRecv(int socket, void* buffer, size_t size);
// The same without waiting, whatever the socket's mode: -1 with EAGAIN when
// nothing has come yet.
ssize_t knSocketRecvNow(int socket, void* buffer, size_t size);

// Waits at most `seconds` (0: just looks) for the socket to have something to
// read, or to have closed or failed, which a receive then reports. 1 when it
// has, 0 when the time ran out, -1 on failure. Interruptions do not extend
// the wait.
int knSocketWaitReadable(int socket, int seconds);

#endif  // _KN_SOCKET_H
