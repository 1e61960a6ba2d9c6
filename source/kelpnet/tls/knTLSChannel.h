// knTLSChannel: TLS 1.3 beneath a connected socket. Once a socket's handshake
// is done its channel is registered under the descriptor, and the
// transport's socket calls (knSocketSend, knSocketSendVector, knSocketRecv,
// knSocketRecvNow, knSocketWaitReadable) move the socket's bytes through it;
// knSocketClose forgets it. Everything above those calls (frames, messages,
// envelopes, the send and receive loops) sees the same bytes as without TLS.
//
// A channel is used by two threads at once (a connection's send and receive
// threads): each OpenSSL call is made under the channel's lock, and waiting
// for the socket happens outside it, so a blocked read never holds up a
// write. The socket is non-blocking from the handshake on; the channel's
// calls wait as the plain calls do.
#ifndef _KN_TLS_CHANNEL_H
#define _KN_TLS_CHANNEL_H

#include <OS.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <knMutex.h>

#include <memory>
#include <string>

#include "knTLSCredentials.h"

typedef struct ssl_st SSL;

// How long a handshake may take from its start, on either side.
const bigtime_t knTLSHandshakeTimeLimit = 10000000;

class knTLSChannel {
 public:
  // Takes `ssl` (whose handshake is done) over.
  knTLSChannel(int socket, SSL* ssl);
  ~knTLSChannel();
  knTLSChannel(const knTLSChannel&) = delete;
  knTLSChannel& operator=(const knTLSChannel&) = delete;

  // As send(2), recv(2) and writev(2) on a blocking socket (Receive with
  // `wait` false as a recv that does not wait: -1 with EAGAIN). A failure
  // of the TLS layer itself is -1 with EPROTO.
  ssize_t Send(const void* buffer, size_t size);
  ssize_t SendVector(const iovec* pieces, int count);
  ssize_t Receive(void* buffer, size_t size, bool wait);
  // Bytes the channel has taken off the socket and not handed out yet: a
  // reader need not wait for the socket before taking them.
  bool HasPending();

 private:
  // Waits for the socket to be ready for `events` (poll's); false when the
  // wait itself failed.
  bool waitFor(short events);

  const int socket;
  knMutex lock;
  SSL* const ssl KN_GUARDED_BY(lock);  // owned
};

// The channel of `socket`, or null for a plain socket. Cheap when no socket
// of the process uses TLS.
std::shared_ptr<knTLSChannel> knTLSChannelOf(int socket);
// Drops the channel of `socket`, if any, before the descriptor is closed.
void knTLSForget(int socket);

// The connecting side's handshake on a connected socket: shows the client
// certificate of `credentials`, and requires the peer's chain to lead to
// their CA and its certificate to name `dialledName` (a host name, or a
// dotted address matched against the certificate's addresses). Then waits
// until the peer has accepted this side's certificate too. Ends by
// `deadline` (a system_time()). True with the channel registered; false with
// *why saying what went wrong.
bool knTLSConnect(int socket, const knTLSCredentials& credentials, const char* dialledName,
                  bigtime_t deadline, std::string* why);

// The accepting side's handshake, step by step, for a reader that waits for
// many sockets at once: each Step goes as far as the socket allows.
class knTLSAcceptor {
 public:
  enum Progress { kDone, kWantRead, kWantWrite, kFailed };

  knTLSAcceptor(int socket, const knTLSCredentials& credentials);
  ~knTLSAcceptor();
  knTLSAcceptor(const knTLSAcceptor&) = delete;
  knTLSAcceptor& operator=(const knTLSAcceptor&) = delete;

  // kDone registers the channel; kFailed leaves the reason in Why(). Never
  // waits.
  Progress Step();
  const std::string& Why() const { return why; }

 private:
  const int socket;
  SSL* ssl;     // owned until the channel takes it
  bool looked;  // the first byte was seen to open a TLS handshake
  std::string why;
};

// The same handshake, waiting until it is done or `deadline` comes.
bool knTLSAccept(int socket, const knTLSCredentials& credentials, bigtime_t deadline,
                 std::string* why);

#endif  // _KN_TLS_CHANNEL_H
