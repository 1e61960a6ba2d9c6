// knPendingIdentities: the connections of one listening socket whose
// identities are still on their way, all read by one thread through one
// epoll set. A silent or slow peer holds up no other and costs a descriptor
// and a few hundred bytes, not a thread. Each connection has a time limit for
// its whole identity; when the set is full, the oldest connection that has
// sent nothing is closed to make room (the oldest of all when every one has
// sent something). With TLS credentials each connection's handshake comes
// first, within the same time limit, read by the same thread. Used by one thread (the listener's);
// another thread ends a wait by shutting the listening socket down.
#ifndef _KN_PENDING_IDENTITIES_H
#define _KN_PENDING_IDENTITIES_H

#include <KNNodeSpec.h>
#include <OS.h>
#include <knFlatObject.h>
#include <netinet/in.h>

#include <deque>
#include <list>
#include <memory>
#include <string>

#include "knTLSChannel.h"

// How long a peer has from its arrival to send its whole identity.
const bigtime_t knIdentityTimeLimit = 10000000;

class knPendingIdentities {
 public:
  struct Event {
    enum Kind {
      kIdentity,    // an identity came whole
      kUnreadable,  // its identity failed, or did not come in time (why is
                    // printed): the caller closes the connection
      kEvicted,     // closed to make room: the caller closes the connection
      kRefusedTLS,  // its TLS handshake failed (why: in `why`): the caller
                    // closes the connection
      kDeadline,    // the wait's deadline came
      kStopped,     // the listening socket was shut down or failed
    };
    Kind kind;
    // The connection, out of the set and the caller's now (so that what is
    // said about it comes before it closes); -1 for kDeadline and kStopped.
    int socket;
    sockaddr_in peer;     // of the connection
    KNNodeSpec identity;  // kIdentity
    std::string why;      // kRefusedTLS; kUnreadable when it can tell
  };

  // Accepts on `listenSocket` (not owned; made non-blocking), holding at most
  // `capacity` connections (at least 1), each of which has `identityLimit`
  // from its arrival to send its whole identity. With `tls` (not owned; it
  // outlives this), every connection passes its TLS handshake first and
  // is handed over with its channel registered.
  knPendingIdentities(int listenSocket, size_t capacity, bigtime_t identityLimit,
                      const knTLSCredentials* tls = nullptr);
  // Closes every connection still held or not yet handed over.
  ~knPendingIdentities();

  knPendingIdentities(const knPendingIdentities&) = delete;
  knPendingIdentities& operator=(const knPendingIdentities&) = delete;

  // Accepts and reads until the next event, and gives it. `deadline` is a
  // system_time(); B_INFINITE_TIMEOUT never comes, and one that has passed
  // still lets what is ready now be taken. Once stopped, every call gives
  // kStopped.
  Event Next(bigtime_t deadline);

  // Connections held now, and those of them that have sent nothing.
  size_t Count() const { return held.size(); }
  size_t CountSilent() const { return silent.size(); }

 private:
  struct Connection {
    Connection(int socket, const sockaddr_in& peer, bigtime_t deadline);
    const int socket;
    const sockaddr_in peer;
    const bigtime_t deadline;
    knFlatObjectReader reader;
    std::unique_ptr<knTLSAcceptor> handshake;  // while its TLS handshake goes on
    bool spoken;                               // some of its handshake or identity came
    std::list<Connection>::iterator place;
    std::list<Connection*>::iterator silentPlace;  // while !spoken
  };

  void acceptArrivals();
  void hold(int socket, const sockaddr_in& peer);
  void read(Connection& connection);
  // Takes the handshake as far as it goes; false when the connection was
  // handed over (refused) or waits for more.
  bool shakeHands(Connection& connection);
  // Makes room for one more: false when nothing is held.
  bool evictOldest();
  // Closes the connections whose time is up at `now`.
  void expire(bigtime_t now);
  // Takes the connection out of the set and hands it over with an event of
  // `kind`.
  void handOver(Event::Kind kind, Connection& connection);
  // Stops or resumes watching the listening socket.
  void watchListener(bool watch);

  // Constant after construction.
  const int listenSocket;
  const size_t capacity;
  const bigtime_t identityLimit;
  const knTLSCredentials* const tls;
  const int epollSocket;  // owned; -1 when it could not be made

  std::list<Connection> held;     // in arrival order, so by deadline
  std::list<Connection*> silent;  // those that have sent nothing, in arrival order
  std::deque<Event> events;       // to be given by Next
  bigtime_t restUntil;            // 0, or when the listener is watched again
  bool stopped;
};

#endif  // _KN_PENDING_IDENTITIES_H
