/*
 * Moves bytes over a caller's descriptor, through the TLS channel found for it or else by the
 * plain system call. The channel is looked up afresh on each call, so callers need not know which
 * kind of socket they hold. The wait asks the channel for pending bytes before it polls the
 * descriptor.
 */
#include "knSocket.h"

#include <SupportDefs.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include "kernel/internal/knSyscall.h"

#include "knTLSChannel.h"

ssize_t knSocketSend(int socket, const void* buffer, size_t size) {
  if (const auto channel = knTLSChannelOf(socket)) return channel->Send(buffer, size);
  return knRetryOnEintr([&] { return send(socket, buffer, size, MSG_NOSIGNAL); });
}

ssize_t knSocketSendVector(int socket, const iovec* pieces, int count) {
  if (const auto channel = knTLSChannelOf(socket)) return channel->SendVector(pieces, count);
  msghdr message = {};
  // sendmsg only reads the pieces; the cast is there because msg_iov is not const.
  message.msg_iov = const_cast<iovec*>(pieces);
  message.msg_iovlen = size_t(count);
  return knRetryOnEintr([&] { return sendmsg(socket, &message, MSG_NOSIGNAL); });
}

ssize_t knSocketRecv(int socket, void* buffer, size_t size) {
  if (const auto channel = knTLSChannelOf(socket)) return channel->Receive(buffer, size, true);
  return knRetryOnEintr([&] { return recv(socket, buffer, size, 0); });
}

ssize_t knSocketRecvNow(int socket, void* buffer, size_t size) {
  if (const auto channel = knTLSChannelOf(socket)) return channel->Receive(buffer, size, false);
  return knRetryOnEintr([&] { return recv(socket, buffer, size, MSG_DONTWAIT); });
}

static int64 monotonicMilliseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// poll rather than select: a descriptor above FD_SETSIZE must not overrun an
// fd_set.
int knSocketWaitReadable(int socket, int seconds) {
  const auto channel = knTLSChannelOf(socket);
  // Bytes the channel already holds no longer show on the descriptor, so poll alone could sleep
  // with data at hand.
  if (channel != nullptr && channel->HasPending()) return 1;
  const int64 deadline = monotonicMilliseconds() + int64(seconds < 0 ? 0 : seconds) * 1000;
  pollfd entry = {socket, POLLIN, 0};
  const int result = knRetryOnEintr([&] {
    // Worked out anew on each retry: a 5 second wait interrupted after 2 polls again for about
    // 3000 ms.
    const int64 left = deadline - monotonicMilliseconds();
    // A negative timeout would make poll wait forever, so a deadline already past becomes 0, a
    // last look.
    return poll(&entry, 1, left > 0 ? int(left) : 0);
  });
  return result > 0 ? 1 : result;
}
