#include "knSocket.h"

#include <SupportDefs.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>

ssize_t knSocketSend(int socket, const void* buffer, size_t size) {
  ssize_t result;
  do {
    result = send(socket, buffer, size, MSG_NOSIGNAL);
  } while (result < 0 && errno == EINTR);
  return result;
}

ssize_t knSocketRecv(int socket, void* buffer, size_t size) {
  ssize_t result;
  do {
    result = recv(socket, buffer, size, 0);
  } while (result < 0 && errno == EINTR);
  return result;
}

ssize_t knSocketRecvNow(int socket, void* buffer, size_t size) {
  ssize_t result;
  do {
    result = recv(socket, buffer, size, MSG_DONTWAIT);
  } while (result < 0 && errno == EINTR);
  return result;
}

static int64 monotonicMilliseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// poll rather than select: a descriptor above FD_SETSIZE must not overrun an
// fd_set.
int knSocketWaitReadable(int socket, int seconds) {
  const int64 deadline = monotonicMilliseconds() + int64(seconds < 0 ? 0 : seconds) * 1000;
  for (;;) {
    pollfd entry = {socket, POLLIN, 0};
    int64 left = deadline - monotonicMilliseconds();
    int result = poll(&entry, 1, left > 0 ? int(left) : 0);
    if (result > 0) return 1;
    if (result == 0) return 0;
    if (errno != EINTR) return -1;
  }
}
