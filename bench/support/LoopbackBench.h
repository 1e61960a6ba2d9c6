// Pieces the socket benchmarks share: a connected loopback pair for the
// plain-socket baselines, and the 100-byte user message they all send.
#ifndef LOOPBACK_BENCH_H
#define LOOPBACK_BENCH_H

#include <Message.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace loopback_bench {

// Flattened messages come in multiples of 8 bytes: the nearest to 100.
const size_t kMessageSize = 104;

// Two connected loopback sockets; `noDelay` sets TCP_NODELAY on both, as the
// framework's connections do.
inline bool MakeLoopbackPair(int* sender, int* receiver, bool noDelay) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bool ok = listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  *sender = ok ? socket(AF_INET, SOCK_STREAM, 0) : -1;
  ok = ok && *sender >= 0 && connect(*sender, reinterpret_cast<sockaddr*>(&address), length) == 0;
  *receiver = ok ? accept(listener, nullptr, nullptr) : -1;
  if (listener >= 0) close(listener);
  int flag = noDelay ? 1 : 0;
  return ok && *receiver >= 0 &&
         setsockopt(*sender, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof(flag)) == 0 &&
         setsockopt(*receiver, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof(flag)) == 0;
}

// A user message whose flattened form is exactly kMessageSize bytes.
inline BMessage HundredByteMessage(int32 id) {
  for (size_t pad = 0; pad < kMessageSize; pad++) {
    BMessage message(B_MAKE_TYPE_CODE('u', 's', 'e', 'r'));
    message.AddInt32("id", id);
    message.AddString("text", std::string(pad, char('a' + id % 26)).c_str());
    if (message.FlattenedSize() == ssize_t(kMessageSize)) return message;
  }
  std::fprintf(stderr, "no message of %zu flattened bytes\n", kMessageSize);
  std::abort();
}

inline std::string FlatBytes(const BMessage& message) {
  std::string bytes(size_t(message.FlattenedSize()), '\0');
  message.Flatten(&bytes[0], ssize_t(bytes.size()));
  return bytes;
}

}  // namespace loopback_bench

#endif  // LOOPBACK_BENCH_H
