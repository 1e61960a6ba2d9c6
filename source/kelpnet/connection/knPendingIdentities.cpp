/*
 * Runs an epoll loop on the caller's thread that accepts connections and reads one identity from
 * each, many side by side. Next hands out queued events and, when there are none, takes a turn of
 * the loop: expire overdue connections, wait, read the ready ones, then accept new ones. A
 * connection leaves the held list only through handOver, which turns it into an event whose socket
 * belongs to whoever receives it. Held connections stand in order of arrival, which is also the
 * order of their deadlines.
 */
#include "knPendingIdentities.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "knConnectSocket.h"

namespace {

const int kEventsPerWait = 64;

// Arrivals taken in one turn before the held connections are read again, so
// that a flood of connections cannot starve the identities already coming.
const int kAcceptsPerTurn = 64;

// When the process has no descriptor left and nothing can make room, the
// listening socket rests this long before it is tried again.
const bigtime_t kOutOfResourcesPause = 100000;

bool OutOfResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Failures of one arriving connection that leave the listening socket sound
// (accept(2) passes on the network errors of the new connection).
bool ArrivalFailed(int error) {
  return error == ECONNABORTED || error == EPROTO || error == ENETDOWN || error == ENOPROTOOPT ||
         error == EHOSTDOWN || error == ENONET || error == EHOSTUNREACH || error == EOPNOTSUPP ||
         error == ENETUNREACH || error == EPERM;
}

// Milliseconds from `now` to `until`, rounded up; -1 for never.
int WaitMilliseconds(bigtime_t now, bigtime_t until) {
  if (until == B_INFINITE_TIMEOUT) return -1;
  if (until <= now) return 0;
  // Rounding up makes 1500 microseconds a wait of 2 milliseconds; rounding down would turn the
  // last 999 into 0 and make Next spin. A capped wait merely wakes early, and Next computes it
  // anew.
  const bigtime_t milliseconds = (until - now + 999) / 1000;
  return milliseconds > INT_MAX ? INT_MAX : int(milliseconds);
}

}  // namespace

knPendingIdentities::Connection::Connection(int socket, const sockaddr_in& peer, bigtime_t deadline)
    : socket(socket),
      peer(peer),
      deadline(deadline),
      reader(knFlatObjectSizeLimit),
      spoken(false) {}

knPendingIdentities::knPendingIdentities(int listenSocket, size_t capacity, bigtime_t identityLimit,
                                         const knTLSCredentials* tls)
    : listenSocket(listenSocket),
      capacity(std::max(capacity, size_t(1))),
      identityLimit(identityLimit),
      tls(tls),
      epollSocket(epoll_create1(EPOLL_CLOEXEC)),
      restUntil(0),
      stopped(false) {
  epoll_event watched;
  std::memset(&watched, 0, sizeof(watched));
  watched.events = EPOLLIN;
  // A null pointer marks the listener; the other registrations carry their Connection.
  watched.data.ptr = nullptr;
  if (epollSocket < 0 || listenSocket < 0 || knSocketSetNonBlocking(listenSocket) != 0 ||
      epoll_ctl(epollSocket, EPOLL_CTL_ADD, listenSocket, &watched) != 0)
    stopped = true;
}

// Each handOver shortens the list, and the sockets it queues are closed along with the events
// nobody fetched. epollSocket goes last because handOver still uses it; the listening socket stays
// the caller's.
knPendingIdentities::~knPendingIdentities() {
  while (!held.empty()) handOver(Event::kEvicted, held.front());
  for (const Event& event : events) knSocketClose(event.socket);
  knSocketClose(epollSocket);
}

knPendingIdentities::Event knPendingIdentities::Next(bigtime_t deadline) {
  for (;;) {
    // Queued events go out before a stop or the deadline is reported, one for each call.
    if (!events.empty()) {
      Event event = events.front();
      events.pop_front();
      return event;
    }
    if (stopped) return Event{Event::kStopped, -1, sockaddr_in(), KNNodeSpec(), std::string()};
    const bigtime_t now = system_time();
    expire(now);
    if (!events.empty()) continue;
    // Past the deadline, what is ready now is still taken, once.
    const bool late = deadline != B_INFINITE_TIMEOUT && now >= deadline;
    if (restUntil != 0 && now >= restUntil) watchListener(true);

    bigtime_t wakeAt = deadline;
    if (!held.empty()) wakeAt = std::min(wakeAt, held.front().deadline);
    if (restUntil != 0) wakeAt = std::min(wakeAt, restUntil);
    epoll_event ready[kEventsPerWait];
    const int count =
        epoll_wait(epollSocket, ready, kEventsPerWait, late ? 0 : WaitMilliseconds(now, wakeAt));
    if (count < 0) {
      if (errno != EINTR) stopped = true;
      continue;
    }
    // Connections first: taking arrivals may close (evict) a connection
    // whose readiness is further down this list.
    bool arrivals = false;
    for (int i = 0; i < count; i++) {
      if (ready[i].data.ptr == nullptr)
        arrivals = true;
      else
        read(*static_cast<Connection*>(ready[i].data.ptr));
    }
    if (arrivals) acceptArrivals();
    if (late && events.empty() && !stopped)
      return Event{Event::kDeadline, -1, sockaddr_in(), KNNodeSpec(), std::string()};
  }
}

void knPendingIdentities::acceptArrivals() {
  for (int taken = 0; taken < kAcceptsPerTurn; taken++) {
    sockaddr_in peer;
    const int connected = knSocketAccept(listenSocket, &peer);
    if (connected >= 0) {
      if (held.size() >= capacity) evictOldest();
      hold(connected, peer);
      continue;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return;
    if (ArrivalFailed(error)) continue;
    if (OutOfResources(error)) {
      if (evictOldest()) continue;
      // The arrival is still waiting, and level-triggered epoll would report it again at once, so
      // the listener is muted for 100000 microseconds, a tenth of a second.
      watchListener(false);
      restUntil = system_time() + kOutOfResourcesPause;
      return;
    }
    // Shut down (EINVAL) or broken: nothing more will come.
    stopped = true;
    return;
  }
}

// epoll and the silent list keep the Connection's address, so it must not move while it is held.
void knPendingIdentities::hold(int connected, const sockaddr_in& peer) {
  held.emplace_back(connected, peer, system_time() + identityLimit);
  Connection& connection = held.back();
  connection.place = std::prev(held.end());
  silent.push_back(&connection);
  connection.silentPlace = std::prev(silent.end());
  if (tls != nullptr) connection.handshake = std::make_unique<knTLSAcceptor>(connected, *tls);
  epoll_event watched;
  std::memset(&watched, 0, sizeof(watched));
  watched.events = EPOLLIN;
  watched.data.ptr = &connection;
  if (epoll_ctl(epollSocket, EPOLL_CTL_ADD, connected, &watched) != 0) {
    connection.reader.ReportUnfinished(0, errno);
    handOver(Event::kUnreadable, connection);
  }
}

bool knPendingIdentities::shakeHands(Connection& connection) {
  const knTLSAcceptor::Progress progress = connection.handshake->Step();
  if (!connection.spoken) {
    connection.spoken = true;
    silent.erase(connection.silentPlace);
  }
  if (progress == knTLSAcceptor::kFailed) {
    // Copied first, because handOver destroys the connection and its handshake; events.back() is
    // then the event just queued.
    const std::string why = connection.handshake->Why();
    handOver(Event::kRefusedTLS, connection);
    events.back().why = why;
    return false;
  }
  epoll_event watched;
  std::memset(&watched, 0, sizeof(watched));
  // Watches the direction the handshake waits for. Once it is done this returns to EPOLLIN, since
  // a socket that stays writable would keep waking the loop.
  watched.events = progress == knTLSAcceptor::kWantWrite ? uint32_t(EPOLLOUT) : uint32_t(EPOLLIN);
  watched.data.ptr = &connection;
  epoll_ctl(epollSocket, EPOLL_CTL_MOD, connection.socket, &watched);
  if (progress != knTLSAcceptor::kDone) return false;
  connection.handshake.reset();
  return true;
}

// A partial identity stays in the connection's reader for the next turn. More bytes do not move
// the deadline, so a peer that sends too slowly is still cut off by expire.
void knPendingIdentities::read(Connection& connection) {
  if (connection.handshake != nullptr && !shakeHands(connection)) return;
  const knFlatObjectReader::Progress progress = connection.reader.ReadFrom(connection.socket);
  if (!connection.spoken && connection.reader.Received() > 0) {
    connection.spoken = true;
    silent.erase(connection.silentPlace);
  }
  if (progress == knFlatObjectReader::kIncomplete) return;
  KNNodeSpec identity;
  if (progress == knFlatObjectReader::kComplete && connection.reader.Unflatten(&identity) == B_OK) {
    handOver(Event::kIdentity, connection);
    events.back().identity = identity;
    return;
  }
  // Asked before handOver, after which the reader no longer exists.
  const bool tlsPeer = connection.reader.RefusedTLS();
  handOver(Event::kUnreadable, connection);
  if (tlsPeer) events.back().why = "it speaks TLS, which this side does not";
}

bool knPendingIdentities::evictOldest() {
  if (held.empty()) return false;
  // Spares peers that have begun to speak: of three held connections where only the first has sent
  // something, the second is given up. With none silent, the oldest goes.
  handOver(Event::kEvicted, silent.empty() ? held.front() : *silent.front());
  return true;
}

void knPendingIdentities::expire(bigtime_t now) {
  while (!held.empty() && held.front().deadline <= now) {
    Connection& late = held.front();
    late.reader.ReportUnfinished(0, ETIMEDOUT);
    handOver(Event::kUnreadable, late);
  }
}

void knPendingIdentities::handOver(Event::Kind kind, Connection& connection) {
  // The socket stays open in the event, so epoll must drop it here or it could report a pointer to
  // a destroyed Connection. Erasing from held comes last, because the steps before it still read
  // the connection's fields.
  epoll_ctl(epollSocket, EPOLL_CTL_DEL, connection.socket, nullptr);
  events.push_back(Event{kind, connection.socket, connection.peer, KNNodeSpec(), std::string()});
  if (!connection.spoken) silent.erase(connection.silentPlace);
  held.erase(connection.place);
}

void knPendingIdentities::watchListener(bool watch) {
  epoll_event watched;
  std::memset(&watched, 0, sizeof(watched));
  // With no events asked for, epoll still reports EPOLLHUP and EPOLLERR, so a listener shut down
  // while it rests is noticed.
  watched.events = watch ? uint32_t(EPOLLIN) : 0u;
  watched.data.ptr = nullptr;
  epoll_ctl(epollSocket, EPOLL_CTL_MOD, listenSocket, &watched);
  if (watch) restUntil = 0;
}
