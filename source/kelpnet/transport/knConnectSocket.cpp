/*
 * Wraps the system calls behind a connection's sockets, plus host name look-ups and random bytes,
 * and keeps no state between calls. A connecting side opens a socket and connects it; an accepting
 * side opens, binds, listens and then accepts. accept, poll and getrandom are repeated after a
 * signal, while connect and close are issued once and handle interruption in their own way.
 * Closing also drops what the TLS layer is told to forget for that descriptor, so sockets opened
 * here should be closed through knSocketClose.
 */
#include "knConnectSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <knTLSChannel.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kernel/internal/knSyscall.h"

namespace {

const size_t kMaxHostNameLength = 512;

}  // namespace

int knSocketOpen() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

void knSocketClose(int socket) {
  if (socket < 0) return;
  // Must precede close: once the descriptor is closed, another thread may be given the same
  // number, and forgetting it then could hit that thread's new socket.
  knTLSForget(socket);
  close(socket);
}

void knSocketShutdown(int socket, int how) {
  if (socket >= 0) shutdown(socket, how);
}

int knSocketSetReuseAddress(int socket) {
  const int on = 1;
  return setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
}

int knSocketBind(int socket, const sockaddr* address, socklen_t length) {
  return bind(socket, address, length);
}

int knSocketListen(int socket, int backlog) { return listen(socket, backlog); }

int knSocketAccept(int listenSocket, sockaddr_in* peer) {
  sockaddr_in address;
  socklen_t length = sizeof(address);
  const int result = knRetryOnEintr([&] {
    // accept4 overwrites the length, so each attempt starts again from the full size.
    length = sizeof(address);
    return accept4(listenSocket, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
  });
  if (result >= 0 && peer != nullptr) *peer = address;
  return result;
}

int knSocketSetNonBlocking(int socket) {
  const int flags = fcntl(socket, F_GETFL);
  if (flags < 0) return -1;
  // F_SETFL replaces the whole set of status flags, hence the read above to carry the present ones
  // over.
  return fcntl(socket, F_SETFL, flags | O_NONBLOCK);
}

int knSocketConnect(int socket, const sockaddr_in& address) {
  if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return 0;
  // Only an interrupted connect is waited for; on a non-blocking socket EINPROGRESS comes back as
  // -1.
  if (errno != EINTR) return -1;
  pollfd entry = {socket, POLLOUT, 0};
  if (knRetryOnEintr([&] { return poll(&entry, 1, -1); }) < 0) return -1;
  int error = 0;
  socklen_t length = sizeof(error);
  // Writable only means that the attempt has ended. SO_ERROR tells how, and it is moved into errno
  // so that the caller sees a late failure just like an immediate one.
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
  if (error == 0) return 0;
  errno = error;
  return -1;
}

bool knSocketLocalAddress(int socket, sockaddr_in* address) {
  socklen_t length = sizeof(*address);
  return getsockname(socket, reinterpret_cast<sockaddr*>(address), &length) == 0 &&
         address->sin_family == AF_INET;
}

bool knLookUpHost(const char* hostName, in_addr* address, std::string* why) {
  if (hostName == nullptr || hostName[0] == '\0') {
    if (why != nullptr) *why = "no host name was given";
    return false;
  }
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int error = getaddrinfo(hostName, nullptr, &hints, &found);
  if (error != 0 || found == nullptr) {
    // For EAI_SYSTEM the real cause is in errno; the other codes have their own texts.
    if (why != nullptr) *why = error == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(error);
    return false;
  }
  *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

std::string knHostNameOf(const sockaddr_in& address) {
  char name[NI_MAXHOST];
  // NI_NAMEREQD makes an address without a name fail here, which leads to the dotted text below.
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof(address), name, sizeof(name),
                  nullptr, 0, NI_NAMEREQD) == 0)
    return name;
  char dotted[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof(dotted)) == nullptr) return "";
  return dotted;
}

std::string knAddressText(const sockaddr_in& address) {
  char dotted[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof(dotted)) == nullptr) dotted[0] = '\0';
  return std::string(dotted) + " port " + std::to_string(ntohs(address.sin_port));
}

std::string knLocalHostName() {
  char name[kMaxHostNameLength + 1];
  if (gethostname(name, kMaxHostNameLength) != 0) return "";
  // gethostname may leave a cut-off name unterminated; the buffer's extra byte guarantees an end.
  name[kMaxHostNameLength] = '\0';
  return name;
}

std::string knReachableName(const sockaddr_in& local) {
  const std::string hostName = knLocalHostName();
  in_addr resolved;
  const bool loopback = (ntohl(local.sin_addr.s_addr) >> 24) == IN_LOOPBACKNET;
  if (knLookUpHost(hostName.c_str(), &resolved) &&
      (loopback || resolved.s_addr == local.sin_addr.s_addr))
    return hostName;
  char dotted[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &local.sin_addr, dotted, sizeof(dotted)) == nullptr) return hostName;
  return dotted;
}

bool knSocketSetKeepAlive(int socket, int32_t seconds) {
  const int on = seconds > 0 ? 1 : 0;
  // The first probe after a third of the time without traffic, then one
  // every sixth; the user time-out ends the connection once nothing has
  // been acknowledged for the whole time, probes included.
  const int idle = seconds / 3 > 0 ? seconds / 3 : 1;
  // For 60 seconds: idle 20, interval 10, time-out 60000 ms. For 2 seconds both divisions give 0
  // and are raised to 1, as the system refuses 0.
  const int interval = seconds / 6 > 0 ? seconds / 6 : 1;
  const unsigned int userTimeout = seconds > 0 ? unsigned(seconds) * 1000u : 0u;
  bool set = setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == 0;
  if (on) {
    // `set` stands last so that an earlier failure does not keep this option from being tried.
    set = setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) == 0 && set;
    set = setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) == 0 && set;
  }
  set = setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof(userTimeout)) == 0 &&
        set;
  return set;
}

bool knRandomBytes(void* buffer, size_t size) {
  char* bytes = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    const ssize_t got = knRetryOnEintr([&] { return getrandom(bytes + done, size - done, 0); });
    if (got < 0) return false;
    // getrandom may return fewer bytes than asked, so the loop goes on from where it stopped.
    // After a failure the buffer may be partly filled.
    done += size_t(got);
  }
  return true;
}
