// The status of a running tree: every node's answer to the stats query (its
// counters, identity and components), gathered over wildcard paths with a
// completion; the status listener that lets a program outside ask for them
// once it proves the password, and that closes only the connection that does
// not; the progress of a large frame in a connection's counters; and the rows
// kelpnet-top makes of an answer.
#include <KNDirectConnection.h>
#include <KNLoopbackServer.h>
#include <KNNodeSpec.h>
#include <KNReplyCollector.h>
#include <KNRootNode.h>
#include <KNStatusListener.h>
#include <KelpnetDefs.h>
#include <OS.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <knConnection.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Waiting.h"
#include "knTopView.h"

namespace {

using testsupport::Eventually;

constexpr bigtime_t kPatience = 30000000;  // only keeps a broken test from hanging

const uint32 kPing = B_MAKE_TYPE_CODE('p', 'I', 'n', 'G');

// A root with the children /a, /b and /a/c, all in this process (or
// alone).
class Tree {
 public:
  // The root's thread id is kept from Run() because the destructor waits on it after the root has
  // been told to quit. Each AddChildren() waits for its outcome, so /a exists before /a/c is added
  // below it. The empty path addresses the root itself.
  explicit Tree(bool withChildren = true) : root(KNCreateRootNode(collector.Target())) {
    thread = root->Run();
    messenger = BMessenger(root);
    if (!withChildren) return;
    AddChildren("", {"a", "b"});
    AddChildren("/a", {"c"});
  }
  // Waiting for the thread keeps the collector alive until the root has finished; otherwise the
  // root could still send to a target that is being destroyed.
  ~Tree() {
    BMessage quit(KN_COMMAND_QUIT);
    messenger.SendMessage(&quit);
    status_t ignored;
    wait_for_thread(thread, &ignored);
  }
  // One command carries all the names as repeated entries of the children field. The ASSERT
  // returns only from this method, so a failed addition marks the test as failed but does not stop
  // it.
  void AddChildren(const char* to, const std::vector<const char*>& names) {
    BMessage add(KN_COMMAND_ADDCOMPONENTS);
    add.AddString(KN_NAME_TO, to);
    for (const char* name : names) {
      const KNNodeSpec child(name);
      add.AddFlat(KN_NAME_CHILDREN, &child);
    }
    ASSERT_TRUE(Run(add).Succeeded());
  }
  KNReplyCollector::Outcome Run(const BMessage& command) {
    return collector.Run(messenger, command, kPatience);
  }
  // The stats of every node that `paths` reach, by path.
  std::map<std::string, BMessage> Stats(const std::vector<const char*>& paths,
                                        bool* completed = nullptr) {
    // All paths go into one query as repeated address entries, so a single completion covers them
    // together.
    BMessage query(KN_INTERNAL_GETSTATS);
    for (const char* path : paths) query.AddString(KN_NAME_TO, path);
    const KNReplyCollector::Outcome outcome = Run(query);
    if (completed != nullptr) *completed = outcome.completed;
    std::map<std::string, BMessage> byPath;
    for (const BMessage& reply : outcome.successes) {
      BMessage stats;
      EXPECT_EQ(B_OK, reply.FindMessage(KN_NAME_STATS, &stats));
      // emplace() reports false for a path already in the map, so a node that answers twice fails
      // the test instead of being merged unnoticed.
      EXPECT_TRUE(byPath.emplace(reply.FindString(KN_NAME_FROM), stats).second)
          << "two answers from " << reply.FindString(KN_NAME_FROM);
    }
    return byPath;
  }

  // Declared before the root because the constructor's initializer list takes the collector's
  // target to create the root; members are initialized in declaration order.
  KNReplyCollector collector;
  BLooper* root;
  thread_id thread = -1;
  BMessenger messenger;
};

// A missing counter fails the test and leaves -1, which also fails the callers' comparisons with
// zero or more.
int64 Count(const BMessage& stats, const char* name) {
  int64 value = -1;
  EXPECT_EQ(B_OK, stats.FindInt64(name, &value)) << name;
  return value;
}

// Reads the entries by rising index until one is missing, so a message without the field gives an
// empty vector, as expected for a node without children.
std::vector<std::string> Strings(const BMessage& message, const char* name) {
  std::vector<std::string> values;
  const char* value;
  for (int32 i = 0; message.FindString(name, i, &value) == B_OK; i++) values.push_back(value);
  return values;
}

const std::vector<const char*> kWholeTree = {"/", "/*", "/*/*", "/*/*/*"};

// Sends a known amount of traffic first, then takes one snapshot of the whole tree and checks it
// from several sides. Most counters are compared with lower bounds, because commands that build
// the tree and the query itself are traffic too.
TEST(StatsQuery, EveryNodeAnswersWithItsIdentityComponentsAndCounters) {
  Tree tree;
  // Three pings for /a alone, each passing through the root.
  for (int i = 0; i < 3; i++) {
    BMessage ping(kPing);
    ping.AddString(KN_NAME_TO, "/a");
    ASSERT_TRUE(tree.Run(ping).Succeeded());
  }
  bool completed = false;
  const std::map<std::string, BMessage> stats = tree.Stats(kWholeTree, &completed);
  EXPECT_TRUE(completed);
  ASSERT_EQ(4u, stats.size());
  for (const char* path : {"/", "/a", "/b", "/a/c"}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(1u, stats.count(path));
    const BMessage& node = stats.at(path);
    EXPECT_STREQ(path, node.FindString(KN_NAME_PATH));
    int32 pid = 0;
    EXPECT_EQ(B_OK, node.FindInt32(KN_NAME_STATS_PID, &pid));
    // The nodes are loopers of this process, so they all report the test's own process id.
    EXPECT_EQ(int32(getpid()), pid);
    EXPECT_FALSE(std::string(node.FindString(KN_NAME_HOSTNAME)).empty());
    EXPECT_EQ(std::vector<std::string>{"wildpath"}, Strings(node, KN_NAME_SORTERS));
    EXPECT_EQ(0, Count(node, KN_NAME_STATS_DROPS));
    EXPECT_EQ(0, Count(node, KN_NAME_STATS_FAILURES));
  }
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), Strings(stats.at("/"), KN_NAME_CHILDREN));
  EXPECT_EQ(std::vector<std::string>{"c"}, Strings(stats.at("/a"), KN_NAME_CHILDREN));
  EXPECT_TRUE(Strings(stats.at("/b"), KN_NAME_CHILDREN).empty());

  // /a handled the three pings and answered each; /b never saw one.
  const BMessage& a = stats.at("/a");
  const BMessage& b = stats.at("/b");
  EXPECT_GE(Count(a, KN_NAME_STATS_IN), 3 + 1);  // the pings and its christening
  EXPECT_GE(Count(a, KN_NAME_STATS_REPLIES), 3);
  // /b serves as the baseline: it was added by the same command as /a but got no pings, so /a must
  // be at least three ahead.
  EXPECT_GE(Count(a, KN_NAME_STATS_IN), Count(b, KN_NAME_STATS_IN) + 3);
  // The root's stream to /a carried each ping down and the answers up.
  BMessage stream;
  bool found = false;
  for (int32 i = 0; stats.at("/").FindMessage(KN_NAME_STATS_STREAMS, i, &stream) == B_OK; i++) {
    // The root has a stream for /b as well, and the order of the streams is not assumed.
    if (std::string(stream.FindString(KN_NAME_NODENAME)) != "a") continue;
    found = true;
    EXPECT_GE(Count(stream, KN_NAME_STATS_TOSTREAM), 3);
    EXPECT_GE(Count(stream, KN_NAME_STATS_FROMSTREAM), 3);
    EXPECT_FALSE(stream.HasString(KN_NAME_STATS_PEER));  // in this process: no connection
  }
  // Without this check, a missing stream to /a would skip the expectations in the loop and the
  // test would pass.
  EXPECT_TRUE(found);
}

TEST(StatsQuery, WildcardPathsGatherPartOfTheTree) {
  Tree tree;
  const struct {
    std::vector<const char*> paths;
    std::vector<std::string> answering;
  } cases[] = {
      {{"/a"}, {"/a"}},
      {{"/a/*"}, {"/a/c"}},
      {{"/*"}, {"/a", "/b"}},
      {{"/", "/b"}, {"/", "/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paths[0]);
    bool completed = false;
    std::vector<std::string> answering;
    for (const auto& entry : tree.Stats(c.paths, &completed)) answering.push_back(entry.first);
    EXPECT_TRUE(completed);
    EXPECT_EQ(c.answering, answering);
  }
}

// Addresses the root with a sorter name that it does not have, so one message is dropped and one
// failure reply comes back. The drop is counted twice over: in the total and under its reason,
// where the reason's text is the name of the field.
TEST(StatsQuery, DropsAndFailureRepliesAreCountedWithTheirReason) {
  Tree tree;
  BMessage lost(kPing);
  lost.AddString(KN_NAME_TO, "/");
  lost.AddString(KN_NAME_WHICHSORTER, "no such sorter here");
  const KNReplyCollector::Outcome outcome = tree.Run(lost);
  ASSERT_EQ(1u, outcome.failures.size());
  const BMessage root = tree.Stats({"/"}).at("/");
  EXPECT_EQ(1, Count(root, KN_NAME_STATS_DROPS));
  EXPECT_EQ(1, Count(root, KN_NAME_STATS_FAILURES));
  BMessage dropped;
  ASSERT_EQ(B_OK, root.FindMessage(KN_NAME_STATS_DROPPED, &dropped));
  int64 noSorter = 0;
  EXPECT_EQ(B_OK, dropped.FindInt64("no such sorter", &noSorter));
  EXPECT_EQ(1, noSorter);
}

// Uses a root whose only child runs in a process started through the loopback server, so their
// messages cross a real connection. The server is declared before the tree and is therefore
// destroyed after it.
TEST(StatsQuery, ANodeProcessAndItsParentReportTheConnectionBetweenThem) {
  KNLoopbackServer server;
  ASSERT_EQ(B_OK, server.Start());
  Tree tree(false);
  BMessage add(KN_COMMAND_ADDCOMPONENTS);
  add.AddString(KN_NAME_TO, "");
  const KNNodeSpec far = server.ChildSpec("far");
  add.AddFlat(KN_NAME_CHILDREN, &far);
  ASSERT_TRUE(tree.Run(add).Succeeded());
  // The first query's answer is the first message that comes up from /far.
  ASSERT_EQ(1u, tree.Stats({"/far"}).size());
  const std::map<std::string, BMessage> stats = tree.Stats({"/", "/far"});
  ASSERT_EQ(2u, stats.size());

  // The root's end: a stream with its peer's address and both directions'
  // traffic.
  BMessage stream;
  // Index 0 is enough here, as /far is the root's only child.
  ASSERT_EQ(B_OK, stats.at("/").FindMessage(KN_NAME_STATS_STREAMS, 0, &stream));
  EXPECT_STREQ("far", stream.FindString(KN_NAME_NODENAME));
  // rfind() with position 0 can match only at the start, so this tests for a prefix; the port
  // after the colon varies from run to run.
  EXPECT_EQ(0u, std::string(stream.FindString(KN_NAME_STATS_PEER)).rfind("127.0.0.1:", 0))
      << stream.FindString(KN_NAME_STATS_PEER);
  int32 encoding = 0;
  EXPECT_EQ(B_OK, stream.FindInt32(KN_NAME_TRANSMISSIONENCODING, &encoding));
  EXPECT_EQ(int32(KN_ENCODING_NONE), encoding);
  EXPECT_GE(Count(stream, KN_NAME_STATS_SENT), 2);      // the christening and the first query
  EXPECT_GE(Count(stream, KN_NAME_STATS_RECEIVED), 1);  // the first answer
  EXPECT_GT(Count(stream, KN_NAME_STATS_BYTESBEFORE), 0);
  EXPECT_GT(Count(stream, KN_NAME_STATS_BYTESSENT), 0);
  EXPECT_GT(Count(stream, KN_NAME_STATS_BYTESRECEIVED), 0);

  // The node process's end: another process, and the same connection seen
  // from below.
  const BMessage& remote = stats.at("/far");
  int32 pid = 0;
  EXPECT_EQ(B_OK, remote.FindInt32(KN_NAME_STATS_PID, &pid));
  EXPECT_NE(int32(getpid()), pid);
  BMessage parent;
  ASSERT_EQ(B_OK, remote.FindMessage(KN_NAME_STATS_PARENT, &parent));
  // The query being answered has already been received, which makes three, but its answer has not
  // been sent when the counters are read, so only the first answer is sure to be in the sent
  // count.
  EXPECT_GE(Count(parent, KN_NAME_STATS_RECEIVED), 3);  // christening and two queries
  EXPECT_GE(Count(parent, KN_NAME_STATS_SENT), 1);      // the first answer
  EXPECT_GT(Count(parent, KN_NAME_STATS_BYTESRECEIVED), 0);
  EXPECT_FALSE(stats.at("/").HasMessage(KN_NAME_STATS_PARENT));  // no connection of its own
}

// --- The status listener ---------------------------------------------------------

// A password file only its owner may read, removed at the end.
class PasswordFile {
 public:
  // The temporary stream closes at the end of its statement, so the contents are written before
  // the mode changes. The newline is added for every password, so an empty one gives a file
  // holding only a line end.
  explicit PasswordFile(const std::string& password, mode_t mode = 0600)
      : path("/tmp/" + testsupport::UniqueName("kelpnet-status-password")) {
    std::ofstream(path) << password << "\n";
    chmod(path.c_str(), mode);
  }
  ~PasswordFile() { unlink(path.c_str()); }
  std::string path;
};

int32 PortOf(const std::string& address) {
  return int32(std::stoi(address.substr(address.rfind(':') + 1)));
}

// One session to a listener, as kelpnet-top opens it.
class Client {
 public:
  // A null password leaves the field out of the identity altogether, which is a different case
  // from a wrong one.
  Client(const std::string& address, const char* password) {
    BMessage identity;
    if (password != nullptr) identity.AddString("password", password);
    session = std::make_unique<KNDirectConnection>(
        collector.Target(), KNNodeSpec("client", "127.0.0.1", uint32(PortOf(address)), identity),
        true, B_NORMAL_PRIORITY, KN_ENCODING_NONE);
  }
  // The listener's answer, or the event that ended the session.
  BMessage Ask() {
    // Skips other events, such as news of the connection being made, until an answer or a close
    // comes. On a timeout the test is marked as failed, and the message returned has neither code
    // unless one of those arrived, so the callers' own checks fail too.
    session->GetMessenger().SendMessage(KN_INTERNAL_GETSTATS);
    BMessage message;
    while (collector.NextMessage(&message, kPatience)) {
      if (message.what == KN_INTERNAL_GETSTATS || message.what == KN_CODE_CONNECTIONCLOSED)
        return message;
    }
    ADD_FAILURE() << "no answer and no close";
    return message;
  }

  // Declared before the session so that it is destroyed after it; the session reports to this
  // collector's target for as long as it lives.
  KNReplyCollector collector;
  std::unique_ptr<KNDirectConnection> session;
};

std::vector<std::string> PathsIn(const BMessage& answer) {
  std::vector<std::string> paths;
  // The time of 1 and the missing earlier sample do not matter here, because only paths are read
  // and no rates.
  for (const knTopNode& node : knReadTopSample(answer, 1, nullptr).nodes) {
    EXPECT_TRUE(node.hasStats) << node.path;
    paths.push_back(node.path);
  }
  return paths;
}

// Port 0 lets the system choose a free port, so the test has to ask the listener for its real
// address. The second round shows that a session stays open after an answer and can ask again.
TEST(StatusListener, AnswersASessionThatGivesThePasswordWithTheWholeTree) {
  Tree tree;
  PasswordFile password("open sesame");
  std::unique_ptr<KNStatusListener> listener(
      KNStartStatusListener(tree.root, "127.0.0.1:0", password.path.c_str()));
  ASSERT_NE(nullptr, listener);
  EXPECT_EQ(0u, listener->GetAddress().rfind("127.0.0.1:", 0)) << listener->GetAddress();
  EXPECT_GT(PortOf(listener->GetAddress()), 0);

  Client client(listener->GetAddress(), "open sesame");
  for (int round = 0; round < 2; round++) {
    const BMessage answer = client.Ask();
    ASSERT_EQ(uint32(KN_INTERNAL_GETSTATS), answer.what);
    bool complete = false;
    EXPECT_EQ(B_OK, answer.FindBool(KN_NAME_STATS_COMPLETE, &complete));
    EXPECT_TRUE(complete);
    EXPECT_EQ((std::vector<std::string>{"/", "/a", "/a/c", "/b"}), PathsIn(answer));
  }
  // The answers went to the listener, not up to the application.
  BMessage other;
  // A timeout of 0 only looks at what is already queued.
  EXPECT_FALSE(tree.collector.NextMessage(&other, 0));
}

// The good session is opened first and used again at the end, so it spans each refusal. A listener
// that shut down all its sessions on one bad client would fail the last check.
TEST(StatusListener, RefusesAWrongOrMissingPasswordAndGarbageClosingOnlyThatConnection) {
  Tree tree;
  PasswordFile password("open sesame");
  std::unique_ptr<KNStatusListener> listener(
      KNStartStatusListener(tree.root, "127.0.0.1:0", password.path.c_str()));
  ASSERT_NE(nullptr, listener);
  Client good(listener->GetAddress(), "open sesame");
  ASSERT_EQ(uint32(KN_INTERNAL_GETSTATS), good.Ask().what);

  // A beginning of the password, the password with one character more, and no password: the first
  // two would pass a comparison that stopped at the shorter string.
  for (const char* wrong : {"open", "open sesame!", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(wrong != nullptr ? wrong : "(none)");
    Client refused(listener->GetAddress(), wrong);
    EXPECT_EQ(uint32(KN_CODE_CONNECTIONCLOSED), refused.Ask().what);
  }
  // Bytes that are no identity at all: the listener closes that socket.
  const int raw = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16(PortOf(listener->GetAddress())));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, connect(raw, reinterpret_cast<sockaddr*>(&address), sizeof address));
  const char garbage[] = "GET / HTTP/1.0\r\n\r\n\xff\xff\xff\xff";
  // The size includes the array's terminating zero, which is sent along with the rest.
  ASSERT_EQ(ssize_t(sizeof garbage), write(raw, garbage, sizeof garbage));
  // Closed without an answer: the end of the stream, or a reset for what
  // it never read.
  char byte;
  // Blocks until the listener closes its end. One byte is enough, since any data at all would be
  // an answer.
  const ssize_t got = read(raw, &byte, 1);
  EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << got << " " << errno;
  close(raw);

  // The session that gave the password goes on as before.
  const BMessage answer = good.Ask();
  ASSERT_EQ(uint32(KN_INTERNAL_GETSTATS), answer.what);
  EXPECT_EQ(4u, PathsIn(answer).size());
}

// Each case must give no listener and a single line of output. The files differ in why they are
// refused: one does not exist, one can be read by others, and one holds only a line end.
TEST(StatusListener, WithoutAReadablePasswordFileOpensNoneAndSaysSoInOneLine) {
  Tree tree;
  PasswordFile open("visible to all", 0644);
  PasswordFile empty("");
  const struct {
    const char* address;
    std::string passwordFile;
  } cases[] = {
      {"127.0.0.1:0", "/nonexistent/kelpnet-password"},
      {"127.0.0.1:0", open.path},
      {"127.0.0.1:0", empty.path},
      {"127.0.0.1:0", ""},
      {"127.0.0.1:port", open.path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.passwordFile + " at " + c.address);
    testing::internal::CaptureStdout();
    std::unique_ptr<KNStatusListener> listener(
        KNStartStatusListener(tree.root, c.address, c.passwordFile.c_str()));
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(nullptr, listener);
    EXPECT_EQ(0u, output.find("KNStatusListener:  no status listener: ")) << output;
    // The first line end must be the last character, which means exactly one line. For empty
    // output both sides would be npos and equal, so it is the prefix check above that rules out
    // silence.
    EXPECT_EQ(output.size() - 1, output.find('\n')) << output;
  }
}

// Goes through three states in order: neither variable set gives null and no output, the address
// alone gives null and a line naming the missing variable, and both together open a listener.
TEST(StatusListener, TheEnvironmentOpensOneOrSaysWhyNot) {
  Tree tree;
  PasswordFile password("from the environment");
  // Clears whatever the test run itself inherited, so the first state is really empty.
  unsetenv(KN_STATUS_ENVIRONMENT);
  unsetenv(KN_STATUS_PASSWORD_ENVIRONMENT);
  testing::internal::CaptureStdout();
  EXPECT_EQ(nullptr, KNStartStatusListenerFromEnvironment(tree.root));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());

  setenv(KN_STATUS_ENVIRONMENT, "127.0.0.1:0", 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(nullptr, KNStartStatusListenerFromEnvironment(tree.root));
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, output.find(KN_STATUS_PASSWORD_ENVIRONMENT)) << output;

  setenv(KN_STATUS_PASSWORD_ENVIRONMENT, password.path.c_str(), 1);
  std::unique_ptr<KNStatusListener> listener(KNStartStatusListenerFromEnvironment(tree.root));
  // The environment belongs to the whole process, so the variables are removed before the
  // assertion, which could otherwise return early and leave them set for later tests.
  unsetenv(KN_STATUS_ENVIRONMENT);
  unsetenv(KN_STATUS_PASSWORD_ENVIRONMENT);
  ASSERT_NE(nullptr, listener);
  Client client(listener->GetAddress(), "from the environment");
  EXPECT_EQ(uint32(KN_INTERNAL_GETSTATS), client.Ask().what);
}

// --- A large frame on its way ------------------------------------------------------

// Both ends of a TCP connection on the loopback interface.
bool ConnectedPair(int* one, int* other) {
  // The address goes to bind() with port 0, and getsockname() writes the chosen port back into it
  // for connect(). A connection completes once it is in the backlog, so one thread can connect
  // first and accept afterwards.
  const int listening = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listening, 1) != 0 ||
      getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return false;
  *one = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(*one, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  *other = accept(listening, nullptr, nullptr);
  close(listening);
  return *other >= 0;
}

bool WriteAll(int socket, const char* bytes, size_t size) {
  while (size > 0) {
    // A write may take only part of the bytes, so the rest is offered again. With frames larger
    // than the socket's buffers this blocks until the other side reads.
    const ssize_t sent = write(socket, bytes, size);
    if (sent <= 0) return false;
    bytes += sent;
    size -= size_t(sent);
  }
  return true;
}

// Plays the sending side by hand on a raw socket, so that it can stop in the middle of a frame and
// look at the counters, which a real sender would pass too quickly.
TEST(ConnectionCounters, AFrameOf64MiBShowsHowMuchOfItHasCome) {
  int sender;
  int receiving;
  ASSERT_TRUE(ConnectedPair(&sender, &receiving));
  KNReplyCollector collector;
  KNDirectConnection session(collector.Target(), receiving, KNNodeSpec("sender"), true, -1, 77,
                             B_NORMAL_PRIORITY, KN_ENCODING_NONE);
  knConnection* connection = session.DetachConnection();
  ASSERT_NE(nullptr, connection);
  // A reference into the connection's engine, so it must not be read after the connection quits at
  // the end.
  const knConnectionCounters& counters = connection->GetEngine()->GetCounters();

  const size_t payload = 64u << 20;
  BMessage file(kPing);
  {
    // 64 MiB is 64 * 1,048,576 = 67,108,864 bytes. The block frees this buffer before the
    // flattened copy is allocated.
    std::vector<char> bytes(payload, 'k');
    ASSERT_EQ(B_OK, file.AddData(KN_NAME_DATA, B_ANY_TYPE, bytes.data(), ssize_t(payload)));
  }
  const ssize_t size = file.FlattenedSize();
  ASSERT_GT(size, ssize_t(payload));
  std::vector<char> flat(static_cast<size_t>(size));
  ASSERT_EQ(B_OK, file.Flatten(flat.data(), size));

  // Half of it sent: the receiving side knows the whole frame's size and
  // counts what has come of it, and the message has not come yet.
  const size_t half = size_t(size) / 2;
  ASSERT_TRUE(WriteAll(sender, flat.data(), half));
  // The bytes are read on another thread, so the counter is polled until it reaches half; the next
  // check makes sure that it does not go beyond what was sent.
  EXPECT_TRUE(Eventually([&] { return counters.frameReceived.Get() >= half; }))
      << counters.frameReceived.Get() << " of " << half;
  EXPECT_LE(counters.frameReceived.Get(), half);
  EXPECT_EQ(uint64(size), counters.frameTotal.Get());
  EXPECT_EQ(0u, counters.received.Get());

  // Sends size - half rather than half again, because halving an odd size rounds down: of 101
  // bytes, 50 went first and 51 remain.
  ASSERT_TRUE(WriteAll(sender, flat.data() + half, size_t(size) - half));
  BMessage arrived;
  ASSERT_TRUE(collector.NextMessage(&arrived, kPatience));
  while (arrived.what != kPing) ASSERT_TRUE(collector.NextMessage(&arrived, kPatience));
  const void* data;
  ssize_t dataSize = 0;
  ASSERT_EQ(B_OK, arrived.FindData(KN_NAME_DATA, B_ANY_TYPE, &data, &dataSize));
  EXPECT_EQ(ssize_t(payload), dataSize);
  EXPECT_EQ(1u, counters.received.Get());
  EXPECT_EQ(uint64(size), counters.bytesReceived.Get());
  EXPECT_EQ(0u, counters.frameTotal.Get());  // between frames
  EXPECT_EQ(0u, counters.frameReceived.Get());

  close(sender);
  // The connection was detached from the session, so the test ends it itself, and calls Quit()
  // only when it holds the lock.
  if (connection->Lock()) connection->Quit();
}

// --- What kelpnet-top makes of an answer --------------------------------------------

BMessage Reply(const char* from, const BMessage* stats) {
  BMessage reply(KN_CODE_STATUS_REPLY);
  reply.AddString(KN_NAME_FROM, from);
  if (stats != nullptr) reply.AddMessage(KN_NAME_STATS, stats);
  return reply;
}

BMessage NodeStats(const char* path, int64 in, int64 out, const char* worker) {
  BMessage stats;
  stats.AddString(KN_NAME_PATH, path);
  stats.AddString(KN_NAME_HOSTNAME, "here");
  stats.AddInt32(KN_NAME_STATS_PID, 42);
  stats.AddInt64(KN_NAME_STATS_IN, in);
  stats.AddInt64(KN_NAME_STATS_OUT, out);
  if (worker != nullptr) {
    BMessage entry;
    entry.AddString(KN_NAME_NODENAME, worker);
    stats.AddMessage(KN_NAME_STATS_WORKERS, &entry);
  }
  return stats;
}

// Builds two answers by hand, so the rates have exact values. In two seconds the input count goes
// from 10 to 30, a rate of 10, and the output count from 20 to 25, a rate of 2.5.
TEST(TopView, NodesWithoutStatsRatesAndJson) {
  const BMessage rootBefore = NodeStats("/", 10, 20, "W\"1");
  const BMessage rootAfter = NodeStats("/", 30, 25, "W\"1");
  BMessage first(KN_INTERNAL_GETSTATS);
  BMessage second(KN_INTERNAL_GETSTATS);
  for (BMessage* answer : {&first, &second}) {
    const BMessage old = Reply("/old", nullptr);  // a node that knows no stats query
    answer->AddMessage(KN_NAME_STATS_NODES, &old);
  }
  const BMessage before = Reply("/", &rootBefore);
  const BMessage after = Reply("/", &rootAfter);
  first.AddMessage(KN_NAME_STATS_NODES, &before);
  second.AddMessage(KN_NAME_STATS_NODES, &after);
  second.AddMessage(KN_NAME_STATS_NODES, &after);  // reached twice, shown once
  second.AddBool(KN_NAME_STATS_COMPLETE, true);

  const knTopSample once = knReadTopSample(first, 1000000, nullptr);
  const knTopSample later = knReadTopSample(second, 3000000, &once);  // two seconds on
  ASSERT_EQ(2u, later.nodes.size());
  // The root was added after /old in both answers, so its first place shows that the sample does
  // not keep the order of arrival.
  EXPECT_EQ("/", later.nodes[0].path);
  EXPECT_DOUBLE_EQ(10.0, later.nodes[0].inRate);
  EXPECT_DOUBLE_EQ(2.5, later.nodes[0].outRate);
  EXPECT_FALSE(later.nodes[1].hasStats);

  const std::string json = knTopJson(once);
  // The first sample has nothing to be compared with, so its rate is null and not 0. It also has
  // no completion field, which is shown as false below.
  EXPECT_NE(std::string::npos, json.find("\"in_rate\": null")) << json;
  // The quote in the worker's name must come out escaped, or the JSON would end the string too
  // early.
  EXPECT_NE(std::string::npos, json.find("\"workers\": [\"W\\\"1\"]")) << json;
  EXPECT_NE(std::string::npos, json.find("{\"path\": \"/old\", \"stats\": false}")) << json;
  EXPECT_NE(std::string::npos, json.find("\"complete\": false")) << json;
  EXPECT_NE(std::string::npos, knTopJson(later).find("\"in_rate\": 10.0"));

  const std::string table = knTopTable(later);
  EXPECT_NE(std::string::npos, table.find("  old")) << table;
  EXPECT_NE(std::string::npos, table.find("no stats")) << table;
  EXPECT_NE(std::string::npos, table.find("here:42")) << table;
}

}  // namespace
