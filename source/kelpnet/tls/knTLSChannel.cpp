#include "knTLSChannel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <unordered_map>

namespace {

// The registry of channels by descriptor. `channelCount` lets the plain
// sockets' calls skip the lock while no socket of the process uses TLS.
struct ChannelRegistry {
  knMutex lock;
  std::unordered_map<int, std::shared_ptr<knTLSChannel>> channels KN_GUARDED_BY(lock);
};
// Never destroyed: sockets may still close while static objects go away.
ChannelRegistry& Registry() {
  static auto* registry = new ChannelRegistry;
  return *registry;
}
std::atomic<size_t> channelCount{0};

void Register(int socket, SSL* ssl) {
  auto channel = std::make_shared<knTLSChannel>(socket, ssl);
  ChannelRegistry& registry = Registry();
  knMutexLock guard(registry.lock);
  if (registry.channels.insert_or_assign(socket, std::move(channel)).second) channelCount++;
}

// Non-blocking for the channel's waits, and without Nagle's algorithm: a
// handshake flight written in pieces would otherwise wait for the peer's
// delayed acknowledgement before its last piece goes.
bool PrepareSocket(int socket) {
  const int noDelay = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  const int flags = fcntl(socket, F_GETFL);
  return flags >= 0 && fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Milliseconds left until `deadline`, rounded up; 0 when it has passed.
int MillisecondsUntil(bigtime_t deadline) {
  const bigtime_t left = deadline - system_time();
  if (left <= 0) return 0;
  const bigtime_t milliseconds = (left + 999) / 1000;
  return milliseconds > INT_MAX ? INT_MAX : int(milliseconds);
}

// Waits for `events` on the socket until `milliseconds` pass (-1: no
// limit). 1 ready (or hung up, which the next call reports), 0 time out,
// -1 failed.
int Await(int socket, short events, int milliseconds) {
  for (;;) {
    pollfd entry = {socket, events, 0};
    const int result = poll(&entry, 1, milliseconds);
    if (result >= 0) return result;
    if (errno != EINTR) return -1;
  }
}

// What a failed handshake or transfer says, in words: the peer's
// certificate refused here, this side's refused there (an alert), a peer
// that closed, or OpenSSL's own reason.
std::string Describe(SSL* ssl, int result, bool handshake) {
  const int kind = SSL_get_error(ssl, result);
  const unsigned long error = ERR_peek_error();
  std::string why;
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    why = std::string("the peer's certificate was refused: ") +
          X509_verify_cert_error_string(verified);
  } else if (error != 0 && ERR_GET_LIB(error) == ERR_LIB_SSL &&
             ERR_GET_REASON(error) >= SSL_AD_REASON_OFFSET) {
    const char* reason = ERR_reason_error_string(error);
    why = std::string("the peer refused this side: ") + (reason != nullptr ? reason : "an alert");
  } else if (error != 0) {
    const char* reason = ERR_reason_error_string(error);
    why = reason != nullptr ? reason : "TLS failed";
    if (ERR_GET_REASON(error) == SSL_R_WRONG_VERSION_NUMBER ||
        ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
      why += " (the peer does not speak TLS)";
  } else if (kind == SSL_ERROR_ZERO_RETURN || kind == SSL_ERROR_SYSCALL) {
    why = errno != 0 && kind == SSL_ERROR_SYSCALL ? std::strerror(errno)
                                                  : "the peer closed the connection";
    if (handshake) why += " during the TLS handshake (the peer may not speak TLS)";
  } else {
    why = "TLS failed";
  }
  ERR_clear_error();
  return why;
}

// Drives a handshake (or the wait for the server's ticket) until `done`
// says so, the socket fails or `deadline` comes.
template <typename Step>
bool Drive(int socket, SSL* ssl, bigtime_t deadline, Step step, std::string* why) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int result = step();
    if (result > 0) return true;
    const int kind = SSL_get_error(ssl, result);
    short events;
    if (kind == SSL_ERROR_WANT_READ)
      events = POLLIN;
    else if (kind == SSL_ERROR_WANT_WRITE)
      events = POLLOUT;
    else {
      *why = Describe(ssl, result, true);
      return false;
    }
    const int ready = Await(socket, events, MillisecondsUntil(deadline));
    if (ready == 0) {
      *why = "no TLS handshake within " + std::to_string(knTLSHandshakeTimeLimit / 1000000) +
             " seconds";
      return false;
    }
    if (ready < 0) {
      *why = std::strerror(errno);
      return false;
    }
  }
}

}  // namespace

knTLSChannel::knTLSChannel(int socket, SSL* ssl) : socket(socket), ssl(ssl) {}

knTLSChannel::~knTLSChannel() { SSL_free(ssl); }

bool knTLSChannel::waitFor(short events) { return Await(socket, events, -1) >= 0; }

ssize_t knTLSChannel::Send(const void* buffer, size_t size) {
  if (size == 0) return 0;
  const int chunk = size > size_t(INT_MAX) ? INT_MAX : int(size);
  for (;;) {
    short events;
    {
      knMutexLock guard(lock);
      ERR_clear_error();
      const int sent = SSL_write(ssl, buffer, chunk);
      if (sent > 0) return sent;
      const int kind = SSL_get_error(ssl, sent);
      if (kind == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else if (kind == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else {
        const int error = kind == SSL_ERROR_SYSCALL && errno != 0 ? errno : EPIPE;
        ERR_clear_error();
        errno = kind == SSL_ERROR_SSL ? EPROTO : error;
        return -1;
      }
    }
    if (!waitFor(events)) return -1;
  }
}

ssize_t knTLSChannel::SendVector(const iovec* pieces, int count) {
  size_t total = 0;
  for (int i = 0; i < count; i++) {
    const char* bytes = static_cast<const char*>(pieces[i].iov_base);
    size_t done = 0;
    while (done < pieces[i].iov_len) {
      const ssize_t sent = Send(bytes + done, pieces[i].iov_len - done);
      if (sent < 0) return total > 0 ? ssize_t(total) : -1;
      done += size_t(sent);
      total += size_t(sent);
    }
  }
  return ssize_t(total);
}

ssize_t knTLSChannel::Receive(void* buffer, size_t size, bool wait) {
  if (size == 0) return 0;
  const int chunk = size > size_t(INT_MAX) ? INT_MAX : int(size);
  for (;;) {
    short events;
    {
      knMutexLock guard(lock);
      ERR_clear_error();
      errno = 0;
      const int got = SSL_read(ssl, buffer, chunk);
      if (got > 0) return got;
      const int kind = SSL_get_error(ssl, got);
      if (kind == SSL_ERROR_ZERO_RETURN) return 0;
      if (kind == SSL_ERROR_WANT_READ) {
        if (!wait) {
          errno = EAGAIN;
          return -1;
        }
        events = POLLIN;
      } else if (kind == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else if (kind == SSL_ERROR_SYSCALL && errno == 0) {
        ERR_clear_error();
        return 0;
      } else {
        const int error = kind == SSL_ERROR_SYSCALL ? errno : EPROTO;
        ERR_clear_error();
        errno = error;
        return -1;
      }
    }
    if (!waitFor(events)) return -1;
  }
}

bool knTLSChannel::HasPending() {
  knMutexLock guard(lock);
  return SSL_has_pending(ssl) == 1;
}

std::shared_ptr<knTLSChannel> knTLSChannelOf(int socket) {
  if (channelCount.load(std::memory_order_acquire) == 0) return nullptr;
  ChannelRegistry& registry = Registry();
  knMutexLock guard(registry.lock);
  auto found = registry.channels.find(socket);
  return found != registry.channels.end() ? found->second : nullptr;
}

void knTLSForget(int socket) {
  if (channelCount.load(std::memory_order_acquire) == 0) return;
  std::shared_ptr<knTLSChannel> forgotten;
  ChannelRegistry& registry = Registry();
  knMutexLock guard(registry.lock);
  auto found = registry.channels.find(socket);
  if (found == registry.channels.end()) return;
  forgotten = std::move(found->second);
  registry.channels.erase(found);
  channelCount--;
}

bool knTLSConnect(int socket, const knTLSCredentials& credentials, const char* dialledName,
                  bigtime_t deadline, std::string* why) {
  if (!PrepareSocket(socket)) {
    *why = std::strerror(errno);
    return false;
  }
  SSL* ssl = SSL_new(credentials.ClientContext());
  if (ssl == nullptr || SSL_set_fd(ssl, socket) != 1) {
    *why = "no TLS session could be made";
    SSL_free(ssl);
    ERR_clear_error();
    return false;
  }
  // The peer must be the one dialled: an address is matched against the
  // certificate's addresses, a name against its names (and sent, so that a
  // server with several certificates can pick).
  in_addr address;
  const bool isAddress = inet_pton(AF_INET, dialledName, &address) == 1;
  const bool named =
      isAddress
          ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), dialledName) == 1
          : SSL_set1_host(ssl, dialledName) == 1 && SSL_set_tlsext_host_name(ssl, dialledName) == 1;
  bool confirmed = false;
  SSL_set_app_data(ssl, &confirmed);
  if (!named) {
    *why = std::string("[") + dialledName + "] cannot be checked against a certificate";
  } else if (Drive(
                 socket, ssl, deadline, [ssl] { return SSL_connect(ssl); }, why)) {
    // In TLS 1.3 the client is done before the server has judged its
    // certificate; the server's one session ticket is its answer. The peek
    // takes no application bytes.
    char byte;
    const bool answered = Drive(
        socket, ssl, deadline,
        [ssl, &confirmed, &byte] {
          if (confirmed) return 1;
          const int result = SSL_peek(ssl, &byte, 1);
          return confirmed ? 1 : result;
        },
        why);
    if (answered) {
      SSL_set_app_data(ssl, nullptr);
      Register(socket, ssl);
      return true;
    }
  }
  SSL_free(ssl);
  return false;
}

knTLSAcceptor::knTLSAcceptor(int socket, const knTLSCredentials& credentials)
    : socket(socket), ssl(SSL_new(credentials.ServerContext())), looked(false) {
  if (ssl != nullptr && (SSL_set_fd(ssl, socket) != 1 || !PrepareSocket(socket))) {
    SSL_free(ssl);
    ssl = nullptr;
  }
  ERR_clear_error();
}

knTLSAcceptor::~knTLSAcceptor() { SSL_free(ssl); }

knTLSAcceptor::Progress knTLSAcceptor::Step() {
  if (ssl == nullptr) {
    why = "no TLS session could be made";
    return kFailed;
  }
  // A peer without TLS sends its identity frame first, whose size field
  // never starts with a TLS handshake record's type byte (22).
  if (!looked) {
    unsigned char first;
    const ssize_t got = recv(socket, &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return kWantRead;
    if (got == 0) {
      why = "the peer closed the connection before a TLS handshake";
      return kFailed;
    }
    if (got < 0) {
      why = std::strerror(errno);
      return kFailed;
    }
    if (first != 22) {
      why = "the peer does not speak TLS";
      return kFailed;
    }
    looked = true;
  }
  ERR_clear_error();
  errno = 0;
  const int result = SSL_accept(ssl);
  if (result == 1) {
    Register(socket, ssl);
    ssl = nullptr;
    return kDone;
  }
  const int kind = SSL_get_error(ssl, result);
  if (kind == SSL_ERROR_WANT_READ) return kWantRead;
  if (kind == SSL_ERROR_WANT_WRITE) return kWantWrite;
  why = Describe(ssl, result, true);
  return kFailed;
}

bool knTLSAccept(int socket, const knTLSCredentials& credentials, bigtime_t deadline,
                 std::string* why) {
  knTLSAcceptor acceptor(socket, credentials);
  for (;;) {
    const knTLSAcceptor::Progress progress = acceptor.Step();
    if (progress == knTLSAcceptor::kDone) return true;
    if (progress == knTLSAcceptor::kFailed) {
      *why = acceptor.Why();
      return false;
    }
    const int ready = Await(socket, progress == knTLSAcceptor::kWantRead ? POLLIN : POLLOUT,
                            MillisecondsUntil(deadline));
    if (ready <= 0) {
      *why = ready == 0 ? "no TLS handshake within " +
                              std::to_string(knTLSHandshakeTimeLimit / 1000000) + " seconds"
                        : std::string(std::strerror(errno));
      return false;
    }
  }
}
