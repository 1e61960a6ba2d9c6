// The set that reads the identities of many connections on one thread:
// identities that come in pieces and interleaved, the ones that fail, the
// time limit, who is evicted when the set is full, and how a wait ends.
#include <KNNodeSpec.h>
#include <OS.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <knPendingIdentities.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "ConnectionTestSupport.h"

namespace {

using Event = knPendingIdentities::Event;

// The frame a peer sends as its identity.
std::string FrameOf(const KNNodeSpec& spec) {
  const ssize_t size = spec.FlattenedSize();
  std::string frame(8 + size_t(size), '\0');
  const uint32 type = spec.TypeCode();
  for (int i = 0; i < 4; i++) {
    // The size goes first and the type code second, both high byte first: a size of 300 becomes
    // the bytes 0, 0, 1, 44. The size counts the flattened body only, not these 8 header bytes.
    frame[size_t(i)] = char(uint32(size) >> (24 - 8 * i));
    frame[size_t(4 + i)] = char(type >> (24 - 8 * i));
  }
  EXPECT_EQ(B_OK, spec.Flatten(&frame[8], size));
  return frame;
}

// Builds a lone size field for identities that are cut short or refused; 100 gives the bytes 0, 0,
// 0, 100.
std::string BigEndian(uint32 value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; i++) bytes[size_t(i)] = char(value >> (24 - 8 * i));
  return bytes;
}

// The port at this end of the socket, in host byte order. For a connecting peer it is the port the
// listener sees as the remote one, so the tests use it to tell which connection an event is about.
uint16 LocalPortOf(int socket) {
  sockaddr_in address = {};
  socklen_t length = sizeof(address);
  getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Nothing to read and not closed: the listener still holds the connection.
bool StillOpen(int socket) {
  // The zero timeout makes this a look at the present moment. End of stream counts as readable, so
  // a closed connection gives 1 here, as unread data does.
  pollfd entry = {socket, POLLIN, 0};
  return poll(&entry, 1, 0) == 0;
}

// Owns a loopback listener and the client ends connected to it, and drives a set under test
// through Pump. The set has to be made by each test, since capacity and time limit differ.
class PendingIdentitiesTest : public testing::Test {
 protected:
  PendingIdentitiesTest() {
    listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the system picks a free one; LocalPortOf can read it only after
    // this call.
    bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listening, 50);
    port = LocalPortOf(listening);
  }
  ~PendingIdentitiesTest() override {
    // Covers client ends and sockets handed over with an identity. Those of failed or evicted
    // connections were already closed in Pump and must not be added to these lists.
    for (int peer : peers) CloseSocket(peer);
    for (int socket : admitted) CloseSocket(socket);
    close(listening);
  }

  // Returns once the connection is established, which the listen backlog allows before the set has
  // accepted it. Tests therefore pump until Count() has grown before they rely on the set holding
  // it.
  int Connect() {
    const int peer = ConnectTo(port);
    EXPECT_GE(peer, 0);
    peers.push_back(peer);
    return peer;
  }

  // Runs the set until `done` holds, keeping every event; false when it did
  // not within the hang guard.
  bool Pump(knPendingIdentities& pending, const std::function<bool()>& done) {
    const bigtime_t giveUpAt = system_time() + bigtime_t(kHangSeconds) * 1000000;
    while (!done()) {
      if (system_time() > giveUpAt) return false;
      // Waits in slices of 20 ms, so `done` is asked again even when no event comes, as when only
      // Count() changes. The resulting kDeadline events are dropped and never reach `events`.
      Event event = pending.Next(system_time() + 20000);
      if (event.kind == Event::kDeadline) continue;
      if (event.kind == Event::kIdentity) admitted.push_back(event.socket);
      // The set hands over the connections it gives up; the listener closes
      // them.
      if (event.kind == Event::kUnreadable || event.kind == Event::kEvicted) {
        EXPECT_GE(event.socket, 0);
        close(event.socket);
      }
      events.push_back(event);
      // A stopped set has nothing more to deliver, so the condition gets one last look instead of
      // looping until the hang guard.
      if (event.kind == Event::kStopped) return done();
    }
    return true;
  }

  size_t CountOf(Event::Kind kind) const {
    size_t count = 0;
    for (const Event& event : events) count += event.kind == kind ? 1 : 0;
    return count;
  }

  int listening = -1;
  uint16 port = 0;
  std::vector<int> peers;
  std::vector<int> admitted;
  std::vector<Event> events;
};

TEST_F(PendingIdentitiesTest, IdentitiesSentInPiecesAndInterleavedArriveWhole) {
  knPendingIdentities pending(listening, 8, knIdentityTimeLimit);
  const int alpha = Connect();
  const int beta = Connect();
  const std::string alphaFrame = FrameOf(KNNodeSpec("alpha", "", 1));
  const std::string betaFrame = FrameOf(KNNodeSpec("beta", "", 2));
  // Cuts at two different places: 3 bytes end inside the size field, 11 bytes are the whole header
  // and 3 bytes of the body.
  ASSERT_TRUE(WriteBytes(alpha, alphaFrame.substr(0, 3)));
  ASSERT_TRUE(WriteBytes(beta, betaFrame.substr(0, 11)));
  // With no silent connection left, the set has read from both while neither identity is complete,
  // so the pieces really are handled apart.
  ASSERT_TRUE(Pump(pending, [&] { return pending.Count() == 2 && pending.CountSilent() == 0; }));
  ASSERT_TRUE(WriteBytes(beta, betaFrame.substr(11)));
  ASSERT_TRUE(WriteBytes(alpha, alphaFrame.substr(3)));
  ASSERT_TRUE(Pump(pending, [&] { return CountOf(Event::kIdentity) == 2; }));
  EXPECT_EQ(0u, pending.Count());
  ASSERT_EQ(2u, events.size());

  // Beta is completed first, but the order of arrival is left open by comparing sets. Pairing name
  // with port shows that no identity was credited to the other connection.
  std::set<std::pair<std::string, uint16>> arrived;
  for (const Event& event : events) {
    EXPECT_EQ(htonl(INADDR_LOOPBACK), event.peer.sin_addr.s_addr);
    arrived.emplace(event.identity.GetNodeName(), ntohs(event.peer.sin_port));
  }
  const std::set<std::pair<std::string, uint16>> expected = {{"alpha", LocalPortOf(alpha)},
                                                             {"beta", LocalPortOf(beta)}};
  EXPECT_EQ(expected, arrived);
  // The sockets handed over are connected and left open.
  for (const Event& event : events) {
    // A reply written to the handed-over socket must come out at the peer of that name, which ties
    // the descriptor to the right connection.
    ASSERT_TRUE(SendReplySpec(event.socket));
    EXPECT_TRUE(ReadReplySpec(event.identity.GetNodeName() == std::string("alpha") ? alpha : beta));
  }
}

TEST_F(PendingIdentitiesTest, AFailedIdentityClosesOnlyItsConnectionAndSaysWhy) {
  struct Case {
    const char* name;
    std::string bytes;
    bool peerCloses;  // after sending the bytes
    const char* line;
  };
  const std::string body(100, 'x');
  // The expected lines carry the progress made: "Ke" is 2 bytes of the type code, hence xBytes =
  // 2, and 7 bytes of the 100-byte body give ret=7.
  const Case cases[] = {
      // (Bytes after a refused size would stay unread, and closing over
      // them resets the connection rather than ending it.)
      {"size at the limit", BigEndian(knFlatObjectSizeLimit), false,
       "ERROR: xBytes = 0, numBytes=20480"},
      {"size zero", BigEndian(0), false, "ERROR: xBytes = 0, numBytes=0"},
      {"closed inside the type code", BigEndian(100) + "Ke", true,
       "ERROR: xBytes = 2, numBytes=100"},
      {"closed inside the body", BigEndian(100) + "KeNn" + body.substr(0, 7), true,
       "readBytes 2 failed (ret=7)"},
      {"closed before a byte", "", true, "RecvFlatObject:  size read failed! 0"},
      {"a body that is no node spec", BigEndian(100) + "KeNn" + body, false, "UnflattenRet Error!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    knPendingIdentities pending(listening, 8, knIdentityTimeLimit);
    // Sends nothing and must still be held, and open, after the other connection has failed.
    const int bystander = Connect();
    const int peer = Connect();
    ASSERT_TRUE(Pump(pending, [&] { return pending.Count() == 2; }));
    StdoutCapture capture;
    if (!c.bytes.empty()) {
      ASSERT_TRUE(WriteBytes(peer, c.bytes));
    }
    // Ends only the sending direction, so the peer can still read and see the listener close its
    // end.
    if (c.peerCloses) shutdown(peer, SHUT_WR);
    events.clear();
    ASSERT_TRUE(Pump(pending, [&] { return CountOf(Event::kUnreadable) == 1; }));
    const std::string text = capture.Finish();
    EXPECT_NE(std::string::npos, text.find(c.line)) << text;
    EXPECT_EQ(LocalPortOf(peer), ntohs(events.back().peer.sin_port));
    EXPECT_TRUE(ReadsEndOfStream(peer));
    EXPECT_TRUE(StillOpen(bystander));
    EXPECT_EQ(1u, pending.Count());
  }
}

TEST_F(PendingIdentitiesTest, AConnectionPastItsTimeLimitIsClosed) {
  // The limit is 100000 microseconds, a tenth of a second, so both connections run out while Pump
  // waits.
  knPendingIdentities pending(listening, 8, 100000);
  const int silent = Connect();
  const int started = Connect();
  // A complete size and nothing after it. The two timeouts thus strike at different stages: the
  // silent connection fails at its size, this one at its type code with 0 bytes read.
  ASSERT_TRUE(WriteBytes(started, BigEndian(100)));
  StdoutCapture capture;
  ASSERT_TRUE(Pump(pending, [&] { return CountOf(Event::kUnreadable) == 2; }));
  const std::string text = capture.Finish();
  EXPECT_NE(std::string::npos, text.find("RecvFlatObject:  size read failed! 0 (" +
                                         std::string(strerror(ETIMEDOUT)) + ")\n"))
      << text;
  EXPECT_NE(std::string::npos, text.find("ERROR: xBytes = 0, numBytes=100 (" +
                                         std::string(strerror(ETIMEDOUT)) + ")\n"))
      << text;
  EXPECT_TRUE(ReadsEndOfStream(silent));
  EXPECT_TRUE(ReadsEndOfStream(started));
  EXPECT_EQ(0u, pending.Count());
}

TEST_F(PendingIdentitiesTest, AFullSetEvictsTheOldestConnectionThatSentNothing) {
  struct Case {
    const char* name;
    size_t capacity;
    std::vector<bool> speaks;  // the connections held before the newcomer
    size_t evicted;
  };
  const Case cases[] = {
      {"the oldest silent, not the older one that speaks", 3, {true, false, false}, 1},
      {"the oldest silent, not the newer ones", 3, {false, true, false}, 0},
      {"the oldest of all when every one speaks", 2, {true, true}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    knPendingIdentities pending(listening, c.capacity, knIdentityTimeLimit);
    std::vector<int> held;
    size_t silentCount = 0;
    for (bool speaks : c.speaks) {
      held.push_back(Connect());
      if (speaks) {
        ASSERT_TRUE(WriteBytes(held.back(), BigEndian(100)));
      } else {
        silentCount++;
      }
      // Waiting after each connection fixes the order in which the set takes them in, and the
      // choice of the oldest depends on that order.
      ASSERT_TRUE(Pump(pending, [&] { return pending.Count() == held.size(); }));
    }
    // Being counted does not mean having been read. The newcomer may come only after the sent
    // bytes are noticed, or a speaking connection could still pass for a silent one.
    ASSERT_TRUE(Pump(pending, [&] { return pending.CountSilent() == silentCount; }));
    events.clear();
    const int newcomer = Connect();
    ASSERT_TRUE(Pump(pending, [&] { return CountOf(Event::kEvicted) == 1; }));
    EXPECT_EQ(LocalPortOf(held[c.evicted]), ntohs(events.back().peer.sin_port));
    EXPECT_TRUE(ReadsEndOfStream(held[c.evicted]));
    for (size_t i = 0; i < held.size(); i++) {
      if (i != c.evicted) {
        EXPECT_TRUE(StillOpen(held[i])) << i;
      }
    }
    EXPECT_TRUE(StillOpen(newcomer));
    // One went out and one came in, so the set is exactly full again.
    EXPECT_EQ(c.capacity, pending.Count());
  }
}

TEST_F(PendingIdentitiesTest, AWaitEndsAtItsDeadlineOrWhenTheListenerIsShutDown) {
  // Held by pointer so that the set can be destroyed in the middle of the test.
  auto pending = std::make_unique<knPendingIdentities>(listening, 8, knIdentityTimeLimit);
  EXPECT_EQ(Event::kDeadline, pending->Next(system_time() + 1000).kind);
  const int held = Connect();
  ASSERT_TRUE(Pump(*pending, [&] { return pending->Count() == 1; }));

  // Waits on a second thread without a deadline, so that only the shutdown below can end the call.
  auto waiting =
      std::async(std::launch::async, [&] { return pending->Next(B_INFINITE_TIMEOUT).kind; });
  // Shuts the listener down without closing it: the descriptor number stays valid for the waiting
  // thread and for the fixture, which closes it at the end.
  shutdown(listening, SHUT_RDWR);
  ASSERT_EQ(std::future_status::ready, waiting.wait_for(std::chrono::seconds(kHangSeconds)));
  EXPECT_EQ(Event::kStopped, waiting.get());
  // The stop is lasting: a later call reports it again rather than its deadline.
  EXPECT_EQ(Event::kStopped, pending->Next(system_time() + 1000).kind);
  EXPECT_TRUE(StillOpen(held));
  // Ending the set closes what it still held.
  pending.reset();
  EXPECT_TRUE(ReadsEndOfStream(held));
}

}  // namespace
