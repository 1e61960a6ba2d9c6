/*
 * Exercises the ways a connection is set up: dialling out, waiting for one peer, and asking a
 * server to have another process call back. Looper runs an engine inside a knConnection and starts
 * its threads; the test then plays the other end with raw sockets, a TestListener or
 * StandInServer, and watches a MessageSink for open, closed and data messages. In these sequences
 * an identity is sent first and a reply spec answers it before the connection opens. Further tests
 * cover waits that are abandoned or time out, port binding, keep-alive settings and the host name
 * a peer is told to use.
 */
#include <KNDefaultAccessPolicy.h>
#include <KelpnetDefs.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <knAcceptConnection.h>
#include <knCallbackConnection.h>
#include <knConnectSocket.h>
#include <knConnection.h>
#include <knSharedConnectionImp.h>
#include <knStraightConnection.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "ConnectionTestSupport.h"

namespace {

// gethostname() need not terminate a name it cuts short; the spare zeroed byte past the 512 handed
// over does.
std::string ThisHostName() {
  char name[513] = {};
  gethostname(name, 512);
  return name;
}

// The port stays 0, so binding to this address lets the system choose one.
sockaddr_in LoopbackAddress() {
  sockaddr_in address;
  std::memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Both ends of the range count: 20000 and 25000 are valid results of the port search.
bool InSearchRange(uint32 port) { return port >= 20000 && port <= 25000; }

// The default differs from the ids the tests hand out, so a missing field fails the comparison
// instead of matching by chance.
int32 CidOf(const BMessage& message) {
  int32 cid = -12345;
  message.FindInt32(KN_NAME_CID, &cid);
  return cid;
}

// A running connection looper over `engine`, started or not, quit at the end.
class Looper {
 public:
  Looper(knSharedConnectionImp* engine, const BMessenger& target, int32 id, const KNNodeSpec& spec,
         bool start = true)
      : fLooper(new knConnection(engine, target, -1, id, BMessage(0), spec, B_NORMAL_PRIORITY,
                                 KN_ENCODING_NONE)) {
    // The looper's message loop runs before the engine's threads start, so messages those threads
    // post to it are handled.
    fLooper->Run();
    if (start) fStarted = Start();
  }
  ~Looper() { Quit(); }
  bool Start() {
    // StartThreads() is called with the looper locked. A failed lock means the looper is gone,
    // which counts as not started.
    if (!fLooper->Lock()) return false;
    const bool started = fLooper->StartThreads();
    fLooper->Unlock();
    return started;
  }
  bool Started() const { return fStarted; }
  void Quit() {
    // BLooper::Quit() needs the lock and deletes the looper, so the pointer must not be used
    // afterwards. fQuit makes a second call, such as the destructor's after an explicit Quit(), do
    // nothing.
    if (!fQuit && fLooper->Lock()) fLooper->Quit();
    fQuit = true;
  }
  // SendMessage() takes a pointer to a message that is not const, hence the copy. B_OK means the
  // looper has the message, not that the peer does, so the tests check arrival at the other end.
  status_t Post(const BMessage& message) {
    BMessage copy(message);
    return BMessenger(fLooper).SendMessage(&copy);
  }

 private:
  knConnection* fLooper;
  bool fStarted = false;
  bool fQuit = false;
};

// A policy that admits what its inner default policy admits and keeps the
// identities it was asked about.
class RecordingPolicy : public KNDefaultAccessPolicy {
 public:
  explicit RecordingPolicy(const char* password)
      : KNDefaultAccessPolicy(0, 0, password, B_NORMAL_PRIORITY, KN_ENCODING_NONE) {}
  bool OkayToAcceptConnection(KNNodeSpec& identity) override {
    // The set-up asks the policy on its own thread while the test reads the list, so both sides
    // take the lock. The identity is stored before the decision, which means refused peers are
    // recorded too.
    std::lock_guard<std::mutex> hold(lock);
    asked.push_back(identity);
    return KNDefaultAccessPolicy::OkayToAcceptConnection(identity);
  }
  std::vector<KNNodeSpec> Asked() {
    // Returns a copy made under the lock, so the caller can go through it while more identities
    // arrive.
    std::lock_guard<std::mutex> hold(lock);
    return asked;
  }

 private:
  std::mutex lock;
  std::vector<KNNodeSpec> asked;
};

class SetupTest : public testing::Test {
 protected:
  // A fixture member outlives the Looper objects local to a test, so their closing events still
  // have a target.
  MessageSink sink;
};

// --- Straight ----------------------------------------------------------------

TEST_F(SetupTest, StraightSendsItsSpecAsIdentityAndOpensOnTheReply) {
  TestListener listener;
  const KNNodeSpec spec = LocalSpec(listener.Port(), "bluefinch");
  // The constructor starts the engine's threads, so the listener has to be listening before this
  // line.
  Looper connection(new knStraightConnection, sink.Messenger(), 12, spec);
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  KNNodeSpec identity;
  ASSERT_TRUE(ReadIdentity(peer, &identity));
  EXPECT_TRUE(identity == spec);
  EXPECT_STREQ("bluefinch", identity.GetConstSpecMessage().FindString("password"));
  // Until this reply arrives the connection is not open; the open event awaited next follows from
  // it.
  ASSERT_TRUE(SendReplySpec(peer));
  ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONOPEN));
  EXPECT_EQ(12, CidOf(sink.Of(KN_CODE_CONNECTIONOPEN)[0]));

  ASSERT_EQ(B_OK, connection.Post(TestMessage(3)));
  BMessage onWire;
  ASSERT_TRUE(ReadMessage(peer, &onWire));
  EXPECT_EQ('TEST', onWire.what);
  // Closing the raw end is enough: the engine notices the end of the stream and reports the
  // connection closed under its own power.
  CloseSocket(peer);
  EXPECT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONCLOSED));
}

TEST_F(SetupTest, StraightRefusedByTheListenerFailsReadingTheReply) {
  TestListener listener;
  StdoutCapture capture;
  Looper connection(new knStraightConnection, sink.Messenger(), 12, LocalSpec(listener.Port()));
  const int peer = listener.Accept();
  KNNodeSpec identity;
  ASSERT_TRUE(ReadIdentity(peer, &identity));
  // Closing after reading the identity, without a reply, is how a refusal looks to the dialling
  // side. It prints its message and reports closed without having opened.
  CloseSocket(peer);
  ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONCLOSED));
  const std::string text = capture.Finish();
  EXPECT_NE(std::string::npos,
            text.find("knStraightConnection:  Didn't get the reply KNNodeSpec! (Guess the server "
                      "doesn't like me)\n"))
      << text;
  EXPECT_EQ(0u, sink.Count(KN_CODE_CONNECTIONOPEN));
}

// --- Accept ------------------------------------------------------------------

TEST_F(SetupTest, AcceptListensOnAFreePortReportsItAndTakesOneConnection) {
  RecordingPolicy* policy = new RecordingPolicy("secret");
  // The looper gets this engine, but the pointer is kept to ask for the listening address; it is
  // good for as long as the looper has not quit.
  knAcceptConnection* engine = new knAcceptConnection(policy);
  Looper connection(engine, sink.Messenger(), 13, KNNodeSpec());
  ASSERT_TRUE(connection.Started());
  // Read straight after a successful start, so the port has to be bound by the time StartThreads()
  // returns.
  const KNNodeSpec where = engine->GetAcceptorSpec();
  EXPECT_TRUE(InSearchRange(where.GetPortNumber())) << where.GetPortNumber();
  EXPECT_EQ(ThisHostName(), where.GetHostName());

  const int peer = ConnectTo(uint16(where.GetPortNumber()));
  ASSERT_GE(peer, 0);
  // The lambda builds the spec message in place and is called at once. The host name "anything" is
  // what the peer claims; the policy must be shown the name looked up from the socket's address
  // instead.
  ASSERT_TRUE(SendIdentity(peer, KNNodeSpec("visitor", "anything", 1, [] {
                             BMessage m;
                             m.AddString("password", "secret");
                             return m;
                           }())));
  ASSERT_TRUE(ReadReplySpec(peer));
  ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONOPEN));
  ASSERT_EQ(1u, policy->Asked().size());
  EXPECT_STREQ("visitor", policy->Asked()[0].GetNodeName());
  EXPECT_EQ(NameOfLoopback(), policy->Asked()[0].GetHostName());

  ASSERT_TRUE(WriteMessage(peer, TestMessage(4)));
  ASSERT_TRUE(sink.WaitFor('TEST'));
  EXPECT_EQ(13, CidOf(sink.Of('TEST')[0]));
  // One connection is taken, so the listening socket must be gone once it is open.
  EXPECT_FALSE(ThisProcessListensAt(uint16(where.GetPortNumber())));
  CloseSocket(peer);
}

TEST_F(SetupTest, AcceptTurnsAwaySilentAndWrongPeersAloneAndTakesTheRightOne) {
  RecordingPolicy* policy = new RecordingPolicy("secret");
  knAcceptConnection* engine = new knAcceptConnection(policy);
  Looper connection(engine, sink.Messenger(), 14, KNNodeSpec());
  ASSERT_TRUE(connection.Started());
  const uint16 port = uint16(engine->GetAcceptorSpec().GetPortNumber());
  StdoutCapture capture;
  // The silent peer connects first on purpose: a wait that served peers strictly in turn would get
  // stuck on it and not reach the other two.
  const int silent = ConnectTo(port);
  ASSERT_GE(silent, 0);
  const int wrong = ConnectTo(port);
  ASSERT_TRUE(SendIdentity(wrong, LocalSpec(1, "guess")));
  EXPECT_FALSE(ReadReplySpec(wrong));
  // Refusing a peer must not end the wait, so the port is still open after the wrong password.
  EXPECT_TRUE(ThisProcessListensAt(port));

  const int right = ConnectTo(port);
  ASSERT_TRUE(SendIdentity(right, KNNodeSpec("right", "", 1, [] {
                             BMessage m;
                             m.AddString("password", "secret");
                             return m;
                           }())));
  ASSERT_TRUE(ReadReplySpec(right));
  ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONOPEN));
  const std::string text = capture.Finish();
  // The second line names the refused identity and where it came from.
  sockaddr_in local;
  socklen_t length = sizeof(local);
  // The local port of the refused socket is the remote port that the engine saw, so it has to
  // appear in the printed line.
  ASSERT_EQ(0, getsockname(wrong, reinterpret_cast<sockaddr*>(&local), &length));
  EXPECT_NE(std::string::npos,
            text.find("knAcceptConnection:  KNAccessPolicy denied the connection!\n"
                      "knAcceptConnection:  refused the identity [peer] from [" +
                      NameOfLoopback() + "] (127.0.0.1 port " +
                      std::to_string(ntohs(local.sin_port)) + ")\n"))
      << text;
  // Two, not three: the silent peer sent no identity, so the policy was not asked about it, and
  // index 1 is the right peer.
  ASSERT_EQ(2u, policy->Asked().size());
  EXPECT_STREQ("right", policy->Asked()[1].GetNodeName());
  ASSERT_TRUE(WriteMessage(right, TestMessage(5)));
  ASSERT_TRUE(sink.WaitFor('TEST'));
  EXPECT_EQ(14, CidOf(sink.Of('TEST')[0]));
  // One connection taken: the listener and the peer still waiting are gone.
  EXPECT_FALSE(ThisProcessListensAt(port));
  EXPECT_TRUE(ReadsEndOfStream(silent));
  // Peers turned away during the wait are not reported to the owner as closed connections.
  EXPECT_EQ(0u, sink.Count(KN_CODE_CONNECTIONCLOSED));
  for (int peer : {silent, wrong, right}) CloseSocket(peer);
}

// The one-shot wait on its own, with short limits: an engine that only lends
// its send thread's stop marker.
class IdleEngine : public knSharedConnectionImp {
 public:
  int SetupConnection() override { return -1; }
  ~IdleEngine() override {}
};

TEST_F(SetupTest, OneShotWaitClosesASilentPeerAtItsLimitAndGoesOn) {
  KNNodeSpec spec("", "", 0);
  // Port 0 asks for a free port, and BindPort() writes the one it found back into the spec.
  const int listening = knAcceptConnection::BindPort(spec);
  ASSERT_GE(listening, 0);
  const uint16 port = uint16(spec.GetPortNumber());
  IdleEngine waiter;
  RecordingPolicy policy("secret");
  StdoutCapture capture;
  auto accepted = std::async(std::launch::async, [&] {
    // Limits are in microseconds: 0.2 seconds for a peer to bring its identity, and none for the
    // wait as a whole. The policy is a local passed by address, so this form must leave it to the
    // caller.
    return knAcceptConnection::SetupConnection(waiter, listening, &policy, 200000,
                                               B_INFINITE_TIMEOUT);
  });
  const int silent = ConnectTo(port);
  ASSERT_GE(silent, 0);
  // The end of the stream shows that the silent peer's limit has passed, so the right peer
  // connects to a wait that has already dropped one.
  EXPECT_TRUE(ReadsEndOfStream(silent));
  const int right = ConnectTo(port);
  ASSERT_TRUE(SendIdentity(right, LocalSpec(1, "secret")));
  ASSERT_TRUE(ReadReplySpec(right));
  ASSERT_EQ(std::future_status::ready, accepted.wait_for(std::chrono::seconds(kHangSeconds)));
  const int connected = accepted.get();
  EXPECT_GE(connected, 0);
  EXPECT_NE(std::string::npos,
            capture.Finish().find("knAcceptConnection:  RecvFlatObject failed!\n"));
  // The test does not close the listening socket itself; the call closes it before returning, on
  // success here and on giving up in the next test.
  EXPECT_FALSE(ThisProcessListensAt(port));
  // The returned descriptor belongs to the caller.
  close(connected);
  for (int peer : {silent, right}) CloseSocket(peer);
}

TEST_F(SetupTest, OneShotWaitGivesUpAtItsLimitWhenOnlyWrongPeersCame) {
  KNNodeSpec spec("", "", 0);
  const int listening = knAcceptConnection::BindPort(spec);
  ASSERT_GE(listening, 0);
  const uint16 port = uint16(spec.GetPortNumber());
  IdleEngine waiter;
  RecordingPolicy policy("secret");
  StdoutCapture capture;
  auto accepted = std::async(std::launch::async, [&] {
    // The limits are the other way round here: ten seconds for a peer but 0.3 seconds in all, the
    // figure that the printed line below repeats. A refused peer does not count as success, so the
    // overall limit ends the wait with -1.
    return knAcceptConnection::SetupConnection(waiter, listening, &policy, 10000000, 300000);
  });
  const int wrong = ConnectTo(port);
  ASSERT_TRUE(SendIdentity(wrong, LocalSpec(1, "guess")));
  EXPECT_FALSE(ReadReplySpec(wrong));
  ASSERT_EQ(std::future_status::ready, accepted.wait_for(std::chrono::seconds(kHangSeconds)));
  EXPECT_EQ(-1, accepted.get());
  const std::string text = capture.Finish();
  EXPECT_NE(std::string::npos,
            text.find("knAcceptConnection:  KNAccessPolicy denied the connection!\n"))
      << text;
  EXPECT_NE(std::string::npos,
            text.find("knAcceptConnection:  No connection brought an identity it admits within 0.3 "
                      "seconds, giving up.\n"))
      << text;
  EXPECT_FALSE(ThisProcessListensAt(port));
  CloseSocket(wrong);
}

TEST_F(SetupTest, BindPortWithAFixedPortUsesThatPort) {
  // Opening and closing a listener is a way to find a port number that is free, which is then
  // asked for by number.
  TestListener spare;
  const uint16 port = spare.Port();
  spare.Close();
  KNNodeSpec spec("", "", port);
  const int listening = knAcceptConnection::BindPort(spec);
  ASSERT_GE(listening, 0);
  EXPECT_EQ(port, spec.GetPortNumber());
  EXPECT_EQ(ThisHostName(), spec.GetHostName());
  EXPECT_TRUE(ThisProcessListensAt(port));
  close(listening);
}

// Three sockets show the two modes of HackBind(): with port 0 it searches and writes the port it
// found into the address, with any other port it tries that one alone.
TEST_F(SetupTest, HackBindSearchesFromTwentyThousandAndSkipsTakenPorts) {
  const int first = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  ASSERT_EQ(0, knSharedConnectionImp::HackBind(first, reinterpret_cast<sockaddr*>(&address),
                                               sizeof(address)));
  const uint16 taken = ntohs(address.sin_port);
  EXPECT_TRUE(InSearchRange(taken)) << taken;
  // Listening makes the port properly taken. On Linux two sockets that both set SO_REUSEADDR can
  // be bound to one port as long as neither listens.
  ASSERT_EQ(0, listen(first, 1));

  const int second = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in other = {};
  other.sin_family = AF_INET;
  ASSERT_EQ(0, knSharedConnectionImp::HackBind(second, reinterpret_cast<sockaddr*>(&other),
                                               sizeof(other)));
  EXPECT_TRUE(InSearchRange(ntohs(other.sin_port)));
  EXPECT_NE(taken, ntohs(other.sin_port));

  // A port given explicitly is tried once: the taken one fails.
  const int third = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in same = {};
  same.sin_family = AF_INET;
  same.sin_port = htons(taken);
  EXPECT_EQ(
      -1, knSharedConnectionImp::HackBind(third, reinterpret_cast<sockaddr*>(&same), sizeof(same)));
  close(first);
  close(second);
  close(third);
}

// --- Owners that go away while a set-up waits ----------------------------------

// The stand-in server of the call-back tests: what the server program does
// for one client, step by step, on a thread of its own.
class StandInServer {
 public:
  // kAnswers replies and then announces the call back, kNeverAnswers accepts and holds the socket
  // without a word, and kNoNotice replies but closes without the announcement.
  enum Behaviour { kAnswers, kNeverAnswers, kNoNotice };

  explicit StandInServer(Behaviour behaviour) : fBehaviour(behaviour) {
    // Started in the constructor's body, when the members the thread uses, some of them declared
    // after it, have been initialized.
    fThread = std::thread([this] { serve(); });
  }
  ~StandInServer() {
    // Shutting the listener down first wakes a thread still waiting in Accept(), without which the
    // join could hang. fHeld is closed after the join because the thread writes it without a lock.
    fListener.Shutdown();
    if (fThread.joinable()) fThread.join();
    CloseSocket(fHeld);
  }
  uint16 Port() const { return fListener.Port(); }
  // The client's identity, once the server has read it.
  bool WaitForIdentity(KNNodeSpec* identity) {
    std::unique_lock<std::mutex> hold(fLock);
    // The wait checks fHaveIdentity, so it returns at once if the server is already done, and
    // fails after the time limit if no identity could be read.
    if (!fChanged.wait_for(hold, std::chrono::seconds(kHangSeconds), [&] { return fHaveIdentity; }))
      return false;
    *identity = fIdentity;
    return true;
  }

 private:
  void serve() {
    const int client = fListener.Accept();
    // Accept() fails when the destructor shuts the listener down before a client has come; the
    // thread then simply ends.
    if (client < 0) return;
    if (fBehaviour == kNeverAnswers) {
      // Keeping the socket open matters: closing it would show the client an end of stream, and it
      // would give up instead of waiting.
      fHeld = client;
      return;
    }
    KNNodeSpec identity;
    const bool read = ReadIdentity(client, &identity);
    // The order is the one the client expects: its identity is read, the reply spec goes out, and
    // then the announcement that someone will connect back.
    if (read) SendReplySpec(client);
    if (read && fBehaviour == kAnswers) WriteMessage(client, BMessage(KN_INTERNAL_WILLCONNECTBACK));
    CloseSocket(client);
    // Published after the replies are sent and the socket is closed, so once WaitForIdentity()
    // succeeds the server has finished its part.
    std::lock_guard<std::mutex> hold(fLock);
    fIdentity = identity;
    fHaveIdentity = read;
    fChanged.notify_all();
  }

  const Behaviour fBehaviour;
  TestListener fListener;
  std::thread fThread;
  int fHeld = -1;
  std::mutex fLock;
  std::condition_variable fChanged;
  KNNodeSpec fIdentity;
  bool fHaveIdentity = false;
};

struct AbandonCase {
  const char* name;
  bool callback;
  StandInServer::Behaviour server;
};

// SetupTest already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class AbandonTest : public SetupTest, public testing::WithParamInterface<AbandonCase> {};

TEST_P(AbandonTest, ClosingTheOwnerEndsAWaitForAPeerThatNeverComes) {
  const AbandonCase& c = GetParam();
  // Taken before anything is created, so that whatever the case starts or opens can be told from
  // what was there.
  const ThreadCensus threads;
  const size_t descriptorsBefore = CountDescriptors();
  {
    // The server is declared before the looper, so at the end of this block the looper goes first.
    // The block itself ensures both are gone before threads and descriptors are counted.
    std::unique_ptr<StandInServer> server;
    knSharedConnectionImp* engine;
    if (c.callback) {
      server = std::make_unique<StandInServer>(c.server);
      engine = new knCallbackConnection;
    } else {
      engine = new knAcceptConnection(new RecordingPolicy(nullptr));
    }
    Looper connection(engine, sink.Messenger(), 15, LocalSpec(server ? server->Port() : 1));
    ASSERT_TRUE(connection.Started());
    KNNodeSpec identity;
    // The accept case has no server and uses kNeverAnswers, so this branch does not touch the null
    // pointer. Waiting for the identity means the client has moved on to the wait for the node
    // process.
    if (c.server == StandInServer::kAnswers) {
      ASSERT_TRUE(server->WaitForIdentity(&identity));
    }
    // Quit while the send thread waits, rather than before it got there.
    ASSERT_TRUE(WaitForSleepingThread("Kelpnet TCP Sen"));
    connection.Quit();
    ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONCLOSED));
  }
  EXPECT_EQ(0u, sink.Count(KN_CODE_CONNECTIONOPEN));
  // Threads may still be winding down after the closed event, so the counts are polled rather than
  // read once.
  EXPECT_TRUE(Eventually([&] {
    return threads.Count() == 0 && CountDescriptors() <= descriptorsBefore;
  })) << threads.Count()
      << " threads left, " << CountDescriptors() << " descriptors (" << descriptorsBefore << ")";
}

// The cases stop the engine at three different waits: for a peer on its own listening port, for
// the node process after the server's announcement, and for the server's first reply.
INSTANTIATE_TEST_SUITE_P(
    Waits, AbandonTest,
    testing::Values(AbandonCase{"AcceptWithoutPeer", false, StandInServer::kNeverAnswers},
                    AbandonCase{"CallbackWithoutNodeProcess", true, StandInServer::kAnswers},
                    AbandonCase{"CallbackWithSilentServer", true, StandInServer::kNeverAnswers}),
    [](const testing::TestParamInfo<AbandonCase>& info) { return std::string(info.param.name); });

// --- The call-back sequence --------------------------------------------------

// The client (a remote child's connection), the stand-in server, and the node
// process's side, which connects back as the server program's node process
// does: a straight connection whose spec is "knCallback".
class CallbackTest : public SetupTest {
 protected:
  // Runs the sequence up to the node side's connection; `password` replaces
  // the one-time password the node side presents when given.
  void RunSequence(const char* password) {
    // The order is fixed: the child connects to the server, its identity brings the call-back
    // spec, and that spec tells the node side where to connect. Fatal assertions in here leave
    // just this method, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    BMessage childSpecMessage;
    childSpecMessage.AddString("password", "serverpw");
    client =
        std::make_unique<Looper>(new knCallbackConnection, sink.Messenger(), 40,
                                 KNNodeSpec("child", "127.0.0.1", server.Port(), childSpecMessage));
    ASSERT_TRUE(client->Started());
    ASSERT_TRUE(server.WaitForIdentity(&identity));
    ASSERT_EQ(B_OK, identity.GetConstSpecMessage().FindFlat(KN_NAME_CALLBACKSPEC, &callback));
    // Changes go into a copy, so callback keeps the true one-time password for a test that later
    // connects with it.
    KNNodeSpec presented(callback);
    if (password != nullptr) {
      // The old value has to go first: a BMessage would append the new one, and reading the field
      // would still find the original.
      presented.GetSpecMessage().RemoveName("password");
      presented.GetSpecMessage().AddString("password", password);
    }
    node = std::make_unique<Looper>(new knStraightConnection, nodeSink.Messenger(), 41, presented);
    ASSERT_TRUE(node->Started());
  }

  // Members are destroyed in reverse order, so both loopers quit before the sink and the server
  // they talk to go away.
  StandInServer server{StandInServer::kAnswers};
  MessageSink nodeSink;
  std::unique_ptr<Looper> client;
  std::unique_ptr<Looper> node;
  KNNodeSpec identity;
  KNNodeSpec callback;
};

TEST_F(CallbackTest, IdentityAsksTheServerToCallBackWithAOneTimePassword) {
  ASSERT_NO_FATAL_FAILURE(RunSequence(nullptr));
  EXPECT_STREQ("child", identity.GetNodeName());
  const BMessage& carried = identity.GetConstSpecMessage();
  // The identity has two values under one name: index 0 is the password from the child's own spec,
  // meant for the server, and index 1 is the one-time password added for the call back.
  EXPECT_STREQ("serverpw", carried.FindString("password", 0));
  const char* oneTime = carried.FindString("password", 1);
  ASSERT_NE(nullptr, oneTime);
  EXPECT_EQ(49u, std::strlen(oneTime));
  EXPECT_TRUE(InSearchRange(callback.GetPortNumber()));
  EXPECT_EQ(ThisHostName(), callback.GetHostName());
  // The same one-time password travels inside the call-back spec, where it is the first value, so
  // a node process that connects with this spec presents it.
  EXPECT_STREQ(oneTime, callback.GetConstSpecMessage().FindString("password"));
}

// Where the node process is told to call back: the child's "knAdvertise",
// else the host its parent advertises, else a name that reaches this side
// of the connection to the server (on loopback, this host's name).
TEST_F(SetupTest, CallbackLocationNamesTheAdvertisedHostOrTheWayToTheServer) {
  // A row gives what the child and its parent advertise and the host expected in the call-back
  // spec. Where both advertise, as in the fourth row, the child's name wins.
  struct Case {
    const char* childAdvertises;   // "knAdvertise" of the child's spec; null: none
    const char* parentAdvertises;  // SetAdvertisedHost; null: none
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, knReachableName(LoopbackAddress())},
      {"child.example", nullptr, "child.example"},
      {nullptr, "10.9.8.7", "10.9.8.7"},
      {"child.example", "10.9.8.7", "child.example"},
      {"", "10.9.8.7", "10.9.8.7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    StandInServer server{StandInServer::kAnswers};
    BMessage specMessage;
    if (c.childAdvertises != nullptr) specMessage.AddString(KN_NAME_ADVERTISE, c.childAdvertises);
    knCallbackConnection* engine = new knCallbackConnection;
    // Set before the Looper is built, because its constructor starts the threads that send the
    // identity.
    engine->SetAdvertisedHost(c.parentAdvertises);
    Looper client(engine, sink.Messenger(), 42,
                  KNNodeSpec("child", "127.0.0.1", server.Port(), specMessage));
    ASSERT_TRUE(client.Started());
    KNNodeSpec identity;
    ASSERT_TRUE(server.WaitForIdentity(&identity));
    KNNodeSpec callback;
    ASSERT_EQ(B_OK, identity.GetConstSpecMessage().FindFlat(KN_NAME_CALLBACKSPEC, &callback));
    EXPECT_EQ(c.expected, callback.GetHostName());
    client.Quit();
  }
}

// The settings behind "keepalive": probes from a third of the time without
// traffic, then every sixth, and a user time-out of the whole time.
TEST(KeepAliveTest, SetsProbesAndUserTimeOutOrTurnsBothOff) {
  // Times are whole seconds, rounded down but at least 1, and the user time-out is in
  // milliseconds. 30 gives 30 / 3 = 10, 30 / 6 = 5 and 30000. 7 gives 2 and 1. With 2 both
  // divisions give 0, so both are 1. The -1 entries for 0 seconds are not compared.
  struct Case {
    int32 seconds;
    int on, idle, interval;
    unsigned userTimeout;
  };
  const Case cases[] = {
      {30, 1, 10, 5, 30000},
      {2, 1, 1, 1, 2000},
      {7, 1, 2, 1, 7000},
      {0, 0, -1, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    const int listening = knSocketOpen();
    sockaddr_in address = LoopbackAddress();
    ASSERT_EQ(0, bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(listening, 1));
    // The bind used port 0, so the chosen port is read back before connecting to it.
    ASSERT_TRUE(knSocketLocalAddress(listening, &address));
    const int connected = knSocketOpen();
    // Nobody calls accept(): the system completes the handshake for a listening socket's backlog,
    // which is all that reading the options needs.
    ASSERT_EQ(0, knSocketConnect(connected, address));
    EXPECT_TRUE(knSocketSetKeepAlive(connected, c.seconds));
    int value = -1;
    socklen_t length = sizeof(value);
    ASSERT_EQ(0, getsockopt(connected, SOL_SOCKET, SO_KEEPALIVE, &value, &length));
    // SO_KEEPALIVE is a yes or no, so any value but zero counts as on.
    EXPECT_EQ(c.on, value != 0 ? 1 : 0);
    if (c.on) {
      ASSERT_EQ(0, getsockopt(connected, IPPROTO_TCP, TCP_KEEPIDLE, &value, &length));
      EXPECT_EQ(c.idle, value);
      ASSERT_EQ(0, getsockopt(connected, IPPROTO_TCP, TCP_KEEPINTVL, &value, &length));
      EXPECT_EQ(c.interval, value);
    }
    // Starts at 1 so that the 0 expected when keep-alive is off has to come from getsockopt(). The
    // length is reset too, as the call both reads and writes it.
    unsigned timeout = 1;
    length = sizeof(timeout);
    ASSERT_EQ(0, getsockopt(connected, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, &length));
    EXPECT_EQ(c.userTimeout, timeout);
    knSocketClose(connected);
    knSocketClose(listening);
  }
}

TEST(ReachableNameTest, AHostNameThatDoesNotReachThisSideGivesWayToTheAddress) {
  const std::string hostName = ThisHostName();
  in_addr resolved;
  // Whether a machine can resolve its own name depends on its set-up, so the expectations below
  // follow the answer instead of assuming one.
  const bool resolves = knLookUpHost(hostName.c_str(), &resolved);
  // On a loopback connection the peer is on this machine: the name does if
  // it resolves at all.
  EXPECT_EQ(resolves ? hostName : "127.0.0.1", knReachableName(LoopbackAddress()));
  // An address this machine's name does not resolve to is named as it is.
  sockaddr_in elsewhere = LoopbackAddress();
  inet_pton(AF_INET, "10.213.254.77", &elsewhere.sin_addr);
  if (resolves) {
    // A precondition of the next check: if this machine's name did resolve to the chosen address,
    // the name would be a proper answer.
    ASSERT_NE(elsewhere.sin_addr.s_addr, resolved.s_addr);
  }
  EXPECT_EQ("10.213.254.77", knReachableName(elsewhere));
  if (resolves && (ntohl(resolved.s_addr) >> 24) != IN_LOOPBACKNET) {
    sockaddr_in named = LoopbackAddress();
    named.sin_addr = resolved;
    EXPECT_EQ(hostName, knReachableName(named));
  }
}

TEST_F(CallbackTest, OneTimePasswordsDiffer) {
  ASSERT_NO_FATAL_FAILURE(RunSequence(nullptr));
  StandInServer other(StandInServer::kAnswers);
  Looper second(new knCallbackConnection, sink.Messenger(), 42, LocalSpec(other.Port()));
  KNNodeSpec otherIdentity;
  ASSERT_TRUE(other.WaitForIdentity(&otherIdentity));
  EXPECT_STRNE(identity.GetConstSpecMessage().FindString("password"),
               otherIdentity.GetConstSpecMessage().FindString("password"));
}

TEST_F(CallbackTest, NodeProcessConnectingBackOpensTheChildBothWays) {
  // Null leaves the one-time password as the child's identity carried it, so the node side is
  // admitted.
  ASSERT_NO_FATAL_FAILURE(RunSequence(nullptr));
  ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONOPEN));
  ASSERT_TRUE(nodeSink.WaitFor(KN_CODE_CONNECTIONOPEN));
  EXPECT_EQ(40, CidOf(sink.Of(KN_CODE_CONNECTIONOPEN)[0]));

  ASSERT_EQ(B_OK, client->Post(TestMessage(1)));
  ASSERT_EQ(B_OK, node->Post(TestMessage(2)));
  ASSERT_TRUE(nodeSink.WaitFor('TEST'));
  ASSERT_TRUE(sink.WaitFor('TEST'));
  int32 index = 0;
  sink.Of('TEST')[0].FindInt32("index", &index);
  // The messages cross: the child posted 1 and the node side 2, so the child's sink must show 2
  // and the node's sink 1.
  EXPECT_EQ(2, index);
  nodeSink.Of('TEST')[0].FindInt32("index", &index);
  EXPECT_EQ(1, index);
  EXPECT_EQ(41, CidOf(nodeSink.Of('TEST')[0]));
  // The call-back port is for one connection and is closed once the node process is in.
  EXPECT_FALSE(ThisProcessListensAt(uint16(callback.GetPortNumber())));

  client->Quit();
  EXPECT_TRUE(nodeSink.WaitFor(KN_CODE_CONNECTIONCLOSED));
}

// A stale or hostile connection to the call-back port, silent or with the
// wrong password, is turned away alone: the node process that brings the
// password still becomes the child.
TEST_F(CallbackTest, PeersWithoutTheOneTimePasswordAreTurnedAwayAndTheNodeProcessGetsIn) {
  StdoutCapture capture;
  ASSERT_NO_FATAL_FAILURE(RunSequence("not the one-time password"));
  const int silent = ConnectTo(uint16(callback.GetPortNumber()));
  ASSERT_GE(silent, 0);
  // The wrong password closes the node side's connection without opening it, while the child goes
  // on listening.
  ASSERT_TRUE(nodeSink.WaitFor(KN_CODE_CONNECTIONCLOSED));
  EXPECT_EQ(0u, nodeSink.Count(KN_CODE_CONNECTIONOPEN));

  MessageSink rightSink;
  // Uses the untouched call-back spec, whose password is the right one, to stand for the real node
  // process arriving late.
  Looper right(new knStraightConnection, rightSink.Messenger(), 44, callback);
  ASSERT_TRUE(right.Started());
  ASSERT_TRUE(rightSink.WaitFor(KN_CODE_CONNECTIONOPEN));
  ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONOPEN));
  ASSERT_EQ(B_OK, client->Post(TestMessage(3)));
  ASSERT_TRUE(rightSink.WaitFor('TEST'));
  const std::string text = capture.Finish();
  EXPECT_NE(std::string::npos,
            text.find("knAcceptConnection:  KNAccessPolicy denied the connection!\n"))
      << text;
  // The child's owner must not hear of the peers turned away before, and the silent one is dropped
  // once the right peer has been taken.
  EXPECT_EQ(0u, sink.Count(KN_CODE_CONNECTIONCLOSED));
  EXPECT_TRUE(ReadsEndOfStream(silent));
  CloseSocket(silent);
}

TEST_F(SetupTest, CallbackWithoutTheServersNoticeCloses) {
  // This server sends its reply spec but closes without the announcement, so the client gets past
  // the identity step and fails at the next one, before it could open.
  StandInServer server(StandInServer::kNoNotice);
  StdoutCapture capture;
  Looper client(new knCallbackConnection, sink.Messenger(), 43, LocalSpec(server.Port()));
  ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONCLOSED));
  const std::string text = capture.Finish();
  EXPECT_NE(std::string::npos,
            text.find("knCallbackConnection:  Error, didn't get the WILLCONNECTBACK from the "
                      "server!  (Got ["))
      << text;
  EXPECT_EQ(0u, sink.Count(KN_CODE_CONNECTIONOPEN));
}

}  // namespace
