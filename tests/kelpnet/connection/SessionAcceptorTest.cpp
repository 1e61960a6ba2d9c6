/*
 * Exercises KNSessionAcceptor over real loopback sockets: listening, admitting clients, passing
 * messages both ways, handing sessions out and shutting down. The fixture gives its acceptor a
 * TestPolicy, and results show up in MessageSink objects, one on the acceptor's side and one
 * inside each Client. Admit() connects a Client, waits for the open event at both ends and returns
 * the session's id, which many tests build on. Looking up a session by id is done between the
 * acceptor's Lock() and Unlock(). Peers that misbehave are raw sockets, and captured console text
 * shows why a peer was turned away.
 */
#include <KNDefaultAccessPolicy.h>
#include <KNDirectConnection.h>
#include <KNSessionAcceptor.h>
#include <KelpnetDefs.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionTestSupport.h"

namespace {

// TestPolicy demands this password and Admit() presents it; a client that is meant to be refused
// passes another one.
const char kPassword[] = "bluefinch";

// The negative default keeps a message without the id field from passing for a real session, whose
// id the tests expect to be at least 10.
int32 CidOf(const BMessage& message) {
  int32 cid = -12345;
  message.FindInt32(KN_NAME_CID, &cid);
  return cid;
}

int32 IndexOf(const BMessage& message) {
  int32 index = -1;
  message.FindInt32("index", &index);
  return index;
}

// The buffer is zeroed and one byte longer than the size handed over, so a name cut at 512 bytes
// still ends in a zero byte.
std::string ThisHostName() {
  char name[513] = {};
  gethostname(name, 512);
  return name;
}

// The default policy with a password, listening on a free port, that counts
// its session hook and can refuse there or note its own deletion.
class TestPolicy : public KNDefaultAccessPolicy {
 public:
  // Port 0 makes the acceptor search for a free port, which the tests read back through Port().
  TestPolicy() : KNDefaultAccessPolicy(0, 0, kPassword, B_NORMAL_PRIORITY, KN_ENCODING_NONE) {}
  ~TestPolicy() override {
    if (deleted != nullptr) *deleted = true;
  }
  // Counts first, then runs duringHook, then decides, so a refused session is counted as well.
  // With acceptSessions left true the default policy still has the last word.
  bool OnSessionAccepted(KNDirectConnection& session) override {
    hookCalls++;
    if (duringHook) duringHook();
    if (!acceptSessions) return false;
    return KNDefaultAccessPolicy::OnSessionAccepted(session);
  }

  // Atomic because the hook runs on one of the acceptor's threads while the test reads the count.
  std::atomic<int> hookCalls{0};
  bool acceptSessions = true;
  std::function<void()> duringHook;  // set before any client connects
  // Points at a flag that belongs to the test. The flag has to outlive the policy, since the
  // destructor writes through this pointer.
  std::atomic<bool>* deleted = nullptr;
};

// One client: an outgoing direct connection with its own sink.
struct Client {
  Client(uint16 port, const char* password)
      : connection(std::make_unique<KNDirectConnection>(sink.Messenger(), LocalSpec(port, password),
                                                        true, B_NORMAL_PRIORITY,
                                                        KN_ENCODING_NONE)) {}
  // Declared before the connection: the constructor needs its messenger, and as members are
  // destroyed in reverse order the sink is still there while the connection closes.
  MessageSink sink;
  std::unique_ptr<KNDirectConnection> connection;
};

class SessionAcceptorTest : public testing::Test {
 protected:
  // The final true starts listening during construction, so Port() is usable from the first line
  // of a test.
  SessionAcceptorTest()
      : policy(new TestPolicy),
        acceptor(std::make_unique<KNSessionAcceptor>(sink.Messenger(), policy, true)) {}

  uint16 Port() const { return uint16(acceptor->GetAcceptSpec().GetPortNumber()); }

  // Connects a client and returns the id of its session, -1 when none came.
  int32 Admit(std::unique_ptr<Client>* client) {
    // Open events pile up in the sink, so the earlier count tells the new one apart. With two
    // sessions already admitted, before is 2, the wait is for a third event, and index 2 below
    // picks the new session.
    const size_t before = sink.Count(KN_CODE_CONNECTIONOPEN);
    *client = std::make_unique<Client>(Port(), kPassword);
    if (!sink.WaitFor(KN_CODE_CONNECTIONOPEN, before + 1)) return -1;
    // The client's own open event is awaited too, so either end can send as soon as this returns.
    if (!(*client)->sink.WaitFor(KN_CODE_CONNECTIONOPEN)) return -1;
    return CidOf(sink.Of(KN_CODE_CONNECTIONOPEN)[before]);
  }

  bool Listed(int32 id) {
    // Sessions are added on another thread, hence the lock around the lookup. Just the yes or no
    // leaves the locked part, not the pointer.
    acceptor->Lock();
    const bool listed = acceptor->GetConnectionByID(id, nullptr) != nullptr;
    acceptor->Unlock();
    return listed;
  }

  // The acceptor is declared last and so destroyed first, which leaves this sink in place for
  // events sent during teardown.
  MessageSink sink;
  TestPolicy* policy;  // owned by the acceptor
  std::unique_ptr<KNSessionAcceptor> acceptor;
};

TEST_F(SessionAcceptorTest, ListensInTheSearchRangeAndStartingAgainOpensNothing) {
  const KNNodeSpec where = acceptor->GetAcceptSpec();
  EXPECT_GE(where.GetPortNumber(), 20000u);
  EXPECT_LE(where.GetPortNumber(), 25000u);
  EXPECT_EQ(ThisHostName(), where.GetHostName());
  EXPECT_TRUE(ThisProcessListensAt(Port()));

  // A second listening socket would show up as one more descriptor, so the count is compared
  // around the repeated Start().
  const size_t descriptors = CountDescriptors();
  EXPECT_TRUE(acceptor->Start());
  EXPECT_EQ(descriptors, CountDescriptors());
  EXPECT_EQ(where.GetPortNumber(), acceptor->GetAcceptSpec().GetPortNumber());
}

TEST_F(SessionAcceptorTest, SessionMessagesAndEventsCarryTheSessionIdBothWays) {
  std::unique_ptr<Client> client;
  const int32 id = Admit(&client);
  ASSERT_GE(id, 10);
  ASSERT_TRUE(Listed(id));
  acceptor->Lock();
  // The pointer is used under the lock alone; the node spec is copied out so that its checks can
  // wait until after Unlock().
  KNDirectConnection* session = acceptor->GetConnectionByID(id, nullptr);
  const KNNodeSpec peer = session->GetNodeSpec();
  EXPECT_EQ(id, session->GetId());
  EXPECT_TRUE(session->IsStarted());
  acceptor->Unlock();
  EXPECT_STREQ("peer", peer.GetNodeName());
  EXPECT_EQ(NameOfLoopback(), peer.GetHostName());
  EXPECT_EQ(1, policy->hookCalls.load());

  BMessage up = TestMessage(1);
  ASSERT_EQ(B_OK, client->connection->GetMessenger().SendMessage(&up));
  ASSERT_TRUE(sink.WaitFor('TEST'));
  EXPECT_EQ(id, CidOf(sink.Of('TEST')[0]));

  ASSERT_EQ(B_OK, acceptor->SendMessageToSession(id, TestMessage(2)));
  ASSERT_TRUE(client->sink.WaitFor('TEST'));
  EXPECT_EQ(2, IndexOf(client->sink.Of('TEST')[0]));
  // Ids are local to an end: the acceptor's sink sees the session's id, while the client's sink
  // sees the id of the client's own connection.
  EXPECT_EQ(client->connection->GetId(), CidOf(client->sink.Of('TEST')[0]));

  EXPECT_EQ(B_OK, acceptor->CloseSession(id));
  EXPECT_FALSE(Listed(id));
  EXPECT_TRUE(client->sink.WaitFor(KN_CODE_CONNECTIONCLOSED));
}

TEST_F(SessionAcceptorTest, ThePolicyNotThePeerBoundsWhatTheSessionQueues) {
  KNNodeSpec identity = LocalSpec(Port(), kPassword);
  // The peer asks for a bound of 1 in its identity, and the session must end up with the policy's
  // number instead.
  identity.GetSpecMessage().AddInt32(KN_NAME_SENDQUEUELIMIT, 1);
  MessageSink clientSink;
  KNDirectConnection client(clientSink.Messenger(), identity, true, B_NORMAL_PRIORITY,
                            KN_ENCODING_NONE);
  ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONOPEN));
  const int32 id = CidOf(sink.Of(KN_CODE_CONNECTIONOPEN)[0]);
  acceptor->Lock();
  KNDirectConnection* session = acceptor->GetConnectionByID(id, nullptr);
  KNNodeSpec peer;
  if (session != nullptr) peer = session->GetNodeSpec();
  acceptor->Unlock();
  // A fatal assertion leaves the test at once, so it comes after Unlock(); earlier it would leave
  // the acceptor locked. The pointer is merely compared here, not followed.
  ASSERT_NE(nullptr, session);
  type_code type;
  int32 count = 0;
  ASSERT_EQ(B_OK, peer.GetConstSpecMessage().GetInfo(KN_NAME_SENDQUEUELIMIT, &type, &count));
  // Adding a field to a BMessage appends a value, and FindInt32() without an index reads the
  // first. A count of 1 shows that the peer's value was replaced rather than kept next to the
  // policy's.
  EXPECT_EQ(1, count);
  int32 bound = 0;
  ASSERT_EQ(B_OK, peer.GetConstSpecMessage().FindInt32(KN_NAME_SENDQUEUELIMIT, &bound));
  EXPECT_EQ(policy->GetDefaultSendQueueLimit(), bound);
}

TEST_F(SessionAcceptorTest, ClosedPeerLeavesItsSessionListedUntilRemoved) {
  std::unique_ptr<Client> client;
  const int32 id = Admit(&client);
  ASSERT_GE(id, 10);
  // Destroying the client ends the connection, but the session stays in the acceptor's list after
  // the closed event until the owner calls CloseSession().
  client.reset();
  ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONCLOSED));
  EXPECT_EQ(id, CidOf(sink.Of(KN_CODE_CONNECTIONCLOSED)[0]));
  EXPECT_TRUE(Listed(id));
  EXPECT_EQ(B_OK, acceptor->CloseSession(id));
}

TEST_F(SessionAcceptorTest, IdsThatAreNotListedAreRefused) {
  std::unique_ptr<Client> client;
  const int32 id = Admit(&client);
  ASSERT_GE(id, 10);
  const int32 missing = id + 1000;
  EXPECT_EQ(B_ERROR, acceptor->CloseSession(missing));
  EXPECT_EQ(nullptr, acceptor->DetachSession(missing));
  EXPECT_EQ(B_ERROR, acceptor->SendMessageToSession(missing, TestMessage(1)));
  acceptor->Lock();
  // 77 is a marker: a failed lookup must leave the index alone, while a successful one overwrites
  // it with the session's position, 0 for the one session here.
  int32 index = 77;
  EXPECT_EQ(nullptr, acceptor->GetConnectionByID(missing, &index));
  EXPECT_EQ(77, index);
  EXPECT_NE(nullptr, acceptor->GetConnectionByID(id, &index));
  EXPECT_EQ(0, index);
  acceptor->Unlock();
}

TEST_F(SessionAcceptorTest, RefusedIdentityMakesNoSessionAndGetsNoReply) {
  // Client and acceptor run in this process, so one capture, begun before the client connects,
  // holds the lines of both ends.
  StdoutCapture capture;
  Client client(Port(), "wrong");
  ASSERT_TRUE(client.sink.WaitFor(KN_CODE_CONNECTIONCLOSED));
  const std::string text = capture.Finish();
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex("KNSessionAcceptor:  KNAcceptPolicy::OkayToAcceptConnection\\(\\) denied the "
                 "connection\\.\n"
                 "KNSessionAcceptor:  refused the identity \\[peer\\] from \\[" +
                 NameOfLoopback() + "\\] \\(127\\.0\\.0\\.1 port [0-9]+\\)\n")))
      << text;
  EXPECT_NE(std::string::npos, text.find("Didn't get the reply KNNodeSpec!")) << text;
  EXPECT_EQ(0u, client.sink.Count(KN_CODE_CONNECTIONOPEN));
  // Refusal happens before a session exists: the hook is not reached, there is nothing to detach,
  // and the owner's sink stays empty.
  EXPECT_EQ(0, policy->hookCalls.load());
  BList detached;
  acceptor->DetachAllSessions(detached);
  EXPECT_EQ(0, detached.CountItems());
  EXPECT_EQ(0u, sink.All().size());
}

TEST_F(SessionAcceptorTest, PolicyRejectingTheSessionDropsItAfterItWasAnswered) {
  // A plain bool, so it is set before a client connects and the hook can run.
  policy->acceptSessions = false;
  StdoutCapture capture;
  Client client(Port(), kPassword);
  ASSERT_TRUE(client.sink.WaitFor(KN_CODE_CONNECTIONCLOSED));
  const std::string text = capture.Finish();
  EXPECT_NE(std::string::npos,
            text.find("KNSessionAcceptor:  KNAccessPolicy::OnSessionAccepted() rejected "
                      "connection, or there was an error spawning the connection threads!  "
                      "KNDirectConnection aborted.\n"))
      << text;
  // It was answered, so the client opened before the session went away.
  EXPECT_EQ(1u, client.sink.Count(KN_CODE_CONNECTIONOPEN));
  EXPECT_EQ(1, policy->hookCalls.load());
  BList detached;
  acceptor->DetachAllSessions(detached);
  EXPECT_EQ(0, detached.CountItems());
  // The two ends differ here: the client saw an open event, but the acceptor's owner is not told
  // of a session the policy rejected.
  EXPECT_EQ(0u, sink.Count(KN_CODE_CONNECTIONOPEN));
}

// Whatever the hook sets in motion (a link's notice to its node) must come
// before the peer can act on an open connection, so the peer is answered
// only once the hook has returned.
TEST_F(SessionAcceptorTest, ThePeerIsAnsweredOnlyAfterTheSessionHook) {
  // A promise can be fulfilled once, so this test admits a single client; a second run of the hook
  // would make set_value() throw.
  std::promise<void> hooked, release;
  std::shared_future<void> released = release.get_future().share();
  policy->duringHook = [&] {
    hooked.set_value();
    // The wait is bounded, so the acceptor's thread gets free even if the test fails before it
    // releases the hook.
    released.wait_for(std::chrono::seconds(kHangSeconds));
  };
  Client client(Port(), kPassword);
  ASSERT_EQ(std::future_status::ready,
            hooked.get_future().wait_for(std::chrono::seconds(kHangSeconds)));
  // A negative check: an answer sent before the hook arrives well within it.
  EXPECT_FALSE(client.sink.WaitFor(KN_CODE_CONNECTIONOPEN, 1, 1));
  release.set_value();
  EXPECT_TRUE(client.sink.WaitFor(KN_CODE_CONNECTIONOPEN));
  EXPECT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONOPEN));
}

TEST_F(SessionAcceptorTest, DetachedSessionIsTheCallersAndStillWorks) {
  std::unique_ptr<Client> client;
  const int32 id = Admit(&client);
  ASSERT_GE(id, 10);
  // DetachSession() takes the session off the list and passes ownership to the caller, so it is
  // held in a unique_ptr; resetting that below is what closes the client.
  std::unique_ptr<KNDirectConnection> session(acceptor->DetachSession(id));
  ASSERT_NE(nullptr, session);
  EXPECT_FALSE(Listed(id));
  BMessage down = TestMessage(5);
  ASSERT_EQ(B_OK, session->GetMessenger().SendMessage(&down));
  ASSERT_TRUE(client->sink.WaitFor('TEST'));
  session.reset();
  EXPECT_TRUE(client->sink.WaitFor(KN_CODE_CONNECTIONCLOSED));
}

TEST_F(SessionAcceptorTest, SendToAllReachesEverySessionAndDetachAllTakesThem) {
  std::vector<std::unique_ptr<Client>> clients(3);
  for (auto& client : clients) ASSERT_GE(Admit(&client), 10);
  EXPECT_EQ(B_OK, acceptor->SendMessageToAllSessions(TestMessage(9)));
  for (auto& client : clients) EXPECT_TRUE(client->sink.WaitFor('TEST'));

  BList detached;
  acceptor->DetachAllSessions(detached);
  ASSERT_EQ(3, detached.CountItems());
  // With the list emptied this reaches nobody, yet it still reports B_OK.
  EXPECT_EQ(B_OK, acceptor->SendMessageToAllSessions(TestMessage(10)));
  // A BList holds bare pointers and does not delete its items, so the detached sessions are
  // deleted by hand.
  for (int32 i = 0; i < detached.CountItems(); i++)
    delete static_cast<KNDirectConnection*>(detached.ItemAt(i));
  for (auto& client : clients) {
    EXPECT_TRUE(client->sink.WaitFor(KN_CODE_CONNECTIONCLOSED));
    // Counted after the closed event, when nothing more can arrive: one message means the second
    // broadcast did not reach a detached session.
    EXPECT_EQ(1u, client->sink.Count('TEST'));
  }
}

TEST_F(SessionAcceptorTest, DestroyingItClosesSessionsStopsListeningAndDeletesThePolicy) {
  std::atomic<bool> deleted{false};
  policy->deleted = &deleted;
  std::vector<std::unique_ptr<Client>> clients(2);
  for (auto& client : clients) ASSERT_GE(Admit(&client), 10);
  // Read before the reset, because Port() goes through the acceptor.
  const uint16 port = Port();
  acceptor.reset();
  EXPECT_TRUE(deleted.load());
  EXPECT_FALSE(ThisProcessListensAt(port));
  for (auto& client : clients) EXPECT_TRUE(client->sink.WaitFor(KN_CODE_CONNECTIONCLOSED));
}

TEST_F(SessionAcceptorTest, SilentPeerDoesNotHoldUpDestruction) {
  const int silent = ConnectTo(Port());
  ASSERT_GE(silent, 0);
  // The accept thread waits in the silent peer's identity; destruction must
  // wake it rather than sit out the acceptor's 10-second identity limit.
  ASSERT_TRUE(WaitForSleepingThread("KNSessionAccept"));
  // Destruction runs on a thread of its own so that it can be timed. Five seconds is half the
  // identity limit, so sitting that limit out would fail the check.
  auto done = std::async(std::launch::async, [this] { acceptor.reset(); });
  EXPECT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(5)));
  EXPECT_TRUE(ReadsEndOfStream(silent));
  CloseSocket(silent);
}

// A peer that sends its identity a byte at a time, and one that sends
// nothing, hold up only themselves.
TEST_F(SessionAcceptorTest, SlowAndSilentPeersDoNotHoldUpOthers) {
  const int silent = ConnectTo(Port());
  const int slow = ConnectTo(Port());
  ASSERT_GE(silent, 0);
  ASSERT_GE(slow, 0);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // The explicit length 4 is needed because the literal starts with a zero byte and would
    // otherwise give an empty string. The frame has 4 + 4 + 100 = 108 bytes, so at 50 ms a byte
    // the trickle lasts about 5.4 seconds unless stopped.
    const std::string frame = std::string("\0\0\x40\0", 4) + "KeNn" + std::string(100, 'x');
    for (size_t at = 0; at < frame.size() && !stop; at++) {
      if (!WriteBytes(slow, frame.substr(at, 1))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::unique_ptr<Client> client;
  // Not a fatal assertion: returning here would destroy the trickle thread while it is still
  // joinable, which ends the program.
  EXPECT_GE(Admit(&client), 10);
  stop = true;
  // Joined before the socket is closed, so the thread cannot write to a descriptor that is gone.
  trickle.join();
  CloseSocket(silent);
  CloseSocket(slow);
}

TEST_F(SessionAcceptorTest, SilentPeerIsClosedAfterTenSecondsWhileOthersGetIn) {
  StdoutCapture capture;
  // Taken before the connect, so the measured time cannot come out shorter than the acceptor's own
  // wait; the check below leaves 100 ms of slack under ten seconds.
  const auto start = std::chrono::steady_clock::now();
  const int silent = ConnectTo(Port());
  ASSERT_GE(silent, 0);
  std::unique_ptr<Client> client;
  EXPECT_GE(Admit(&client), 10);
  EXPECT_TRUE(ReadsEndOfStream(silent));
  // The limit counts from the acceptor's accept, which follows the connect.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9900));
  const std::string text = capture.Finish();
  EXPECT_NE(std::string::npos, text.find("KNSessionAcceptor:  RecvFlatObject() failed!\n")) << text;
  CloseSocket(silent);
}

TEST_F(SessionAcceptorTest, HostileIdentityClosesOnlyThatConnection) {
  StdoutCapture capture;
  const int hostile = ConnectTo(Port());
  // Four bytes are sent and nothing after them. The acceptor must end this connection itself, and
  // the client admitted afterwards shows that it still serves others.
  ASSERT_TRUE(WriteBytes(hostile, std::string("\x7f\xff\xff\xff", 4)));
  EXPECT_TRUE(ReadsEndOfStream(hostile));
  CloseSocket(hostile);
  std::unique_ptr<Client> client;
  EXPECT_GE(Admit(&client), 10);
  const std::string text = capture.Finish();
  EXPECT_NE(std::string::npos, text.find("KNSessionAcceptor:  RecvFlatObject() failed!\n")) << text;
}

TEST(SessionAcceptorStartTest, NotStartedUntilAsked) {
  MessageSink sink;
  KNSessionAcceptor acceptor(sink.Messenger(), new TestPolicy, false);
  // With false as the last argument nothing is bound yet, so the port reads 0 until Start()
  // succeeds.
  EXPECT_EQ(0u, acceptor.GetAcceptSpec().GetPortNumber());
  ASSERT_TRUE(acceptor.Start());
  EXPECT_TRUE(ThisProcessListensAt(uint16(acceptor.GetAcceptSpec().GetPortNumber())));
}

TEST(SessionAcceptorStartTest, PortInUseFailsToStart) {
  MessageSink sink;
  KNSessionAcceptor first(sink.Messenger(), new TestPolicy, true);
  const uint32 taken = first.GetAcceptSpec().GetPortNumber();
  StdoutCapture capture;
  // Unlike port 0, a port named by the policy is not searched for: the bind fails on the taken
  // port and Start() returns false after printing one line.
  KNSessionAcceptor second(
      sink.Messenger(), new KNDefaultAccessPolicy(int32(taken), 0, nullptr, 10, KN_ENCODING_NONE),
      false);
  EXPECT_FALSE(second.Start());
  EXPECT_EQ(
      "KNSessionAcceptor:  bind() failed (couldn't bind to port " + std::to_string(taken) + ")\n",
      capture.Finish());
}

}  // namespace
