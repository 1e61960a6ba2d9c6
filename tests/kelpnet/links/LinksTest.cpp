// Symbolic links in one process: asking for links, routing through them,
// removing them, and the listening point each request opens for its targets.
#include <KNDirectConnection.h>
#include <KelpnetDefs.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "NodeTestSupport.h"

namespace nodetest {
namespace {

class LinksTest : public NodeTreeTest {
 protected:
  static BMessage LinkCommand(const char* path, const char* label,
                              std::initializer_list<const char*> links) {
    BMessage command = Command(KN_COMMAND_ADDCOMPONENTS, path, label);
    for (const char* link : links) command.AddString(KN_NAME_SYMLINKS, link);
    return command;
  }

  // What the replies are about: a string, or "spec:" and a node name.
  static std::multiset<std::string> Regarding(const std::vector<BMessage>& replies) {
    std::multiset<std::string> regarding;
    for (const BMessage& reply : replies) regarding.insert(RegardingOf(reply));
    return regarding;
  }

  // A user message to `path` with a serial number for the workers' reports.
  BMessage UserMessage(const char* path, int32 serial) {
    BMessage message = Addressed(kUser, {path});
    message.AddInt32(kSerial, serial);
    return message;
  }

  // Waits for the report of the message `serial` from `nodePath:worker`.
  void ExpectReport(int32 serial, const std::string& from) {
    const std::vector<BMessage> reports = log.WaitFor([&](const BMessage& m) {
      int32 found;
      const char* path = m.FindString(kNodePath);
      const char* worker = m.FindString(kWorker);
      return m.what == kReport && m.FindInt32(kSerial, &found) == B_OK && found == serial &&
             path != nullptr && worker != nullptr && from == std::string(path) + ":" + worker;
    });
    EXPECT_EQ(1u, reports.size()) << from << " should have had message " << serial;
  }

  // Waits for the link request that reached the application (a link path of
  // "/.." sends it there) and returns it.
  BMessage CapturedRequest() {
    const std::vector<BMessage> requests =
        log.WaitFor([](const BMessage& m) { return m.what == KN_INTERNAL_LINKREQUEST; });
    return requests.empty() ? BMessage() : requests.front();
  }

  // The events of the direct connection `session` that have arrived.
  int64 EventsOf(const KNDirectConnection& session, uint32 code) {
    int64 count = 0;
    for (const BMessage& m : log.All()) {
      int32 cid;
      if (m.what == code && m.FindInt32(KN_NAME_CID, &cid) == B_OK && cid == session.GetId())
        count++;
    }
    return count;
  }

  void WaitForEvent(const KNDirectConnection& session, uint32 code) {
    const int32 id = session.GetId();
    log.WaitFor([id, code](const BMessage& m) {
      int32 cid;
      return m.what == code && m.FindInt32(KN_NAME_CID, &cid) == B_OK && cid == id;
    });
  }

  // A session to the listening point of `request`, presenting `linkPath`
  // and `password` (none when null).
  std::unique_ptr<KNDirectConnection> ConnectTo(const BMessage& request, const char* linkPath,
                                                const char* password) {
    KNNodeSpec target;
    EXPECT_EQ(B_OK, request.FindFlat(KN_NAME_LINKTARGET, &target));
    // What a genuine target presents, with the password replaced.
    BMessage presented(target.GetConstSpecMessage());
    presented.RemoveName("password");
    presented.AddString(KN_NAME_SYMLINKS, linkPath);
    if (password != nullptr) presented.AddString("password", password);
    KNNodeSpec peer("peer", target.GetHostName(), target.GetPortNumber(), presented);
    return std::make_unique<KNDirectConnection>(BMessenger(app), peer, true, B_NORMAL_PRIORITY,
                                                int32(KN_ENCODING_NONE));
  }

  static int PortOf(const BMessage& request) {
    KNNodeSpec target;
    return request.FindFlat(KN_NAME_LINKTARGET, &target) == B_OK ? target.GetPortNumber() : 0;
  }

  // Whether a socket of this process listens on TCP `port`, by the kernel's
  // tables: another process listening there since does not count.
  static bool ListensHere(int port) {
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream lines(table);
      std::string line;
      std::getline(lines, line);  // the column names
      while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, skip, inode;
        fields >> slot >> local >> remote >> state;
        for (int i = 0; i < 5; i++) fields >> skip;  // queues, timers, uid, timeout
        fields >> inode;
        const size_t colon = local.rfind(':');
        if (state == "0A" && colon != std::string::npos &&
            std::stoi(local.substr(colon + 1), nullptr, 16) == port)
          inodes.insert("socket:[" + inode + "]");
      }
    }
    bool here = false;
    if (DIR* fds = opendir("/proc/self/fd")) {
      while (dirent* entry = readdir(fds)) {
        char target[64];
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t size = readlink(path.c_str(), target, sizeof(target) - 1);
        if (size > 0 && inodes.count(std::string(target, size_t(size))) != 0) here = true;
      }
      closedir(fds);
    }
    return here;
  }

  static std::string PasswordOf(const BMessage& request) {
    KNNodeSpec target;
    if (request.FindFlat(KN_NAME_LINKTARGET, &target) != B_OK) return "";
    const char* password = target.GetConstSpecMessage().FindString("password");
    return password != nullptr ? password : "";
  }
};

// A TCP port on this host that takes connections into its backlog and never
// answers them, until it is closed. Once closed the port stays bound by a
// socket that does not listen, so connections that come late are refused
// rather than reaching a listener another process has opened on it since.
class SilentPort {
 public:
  SilentPort() : fSocket(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address = Loopback(0);
    socklen_t size = sizeof(address);
    if (fSocket < 0 || !ShareablePort(fSocket) ||
        bind(fSocket, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(fSocket, 4) != 0 ||
        getsockname(fSocket, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no silent port";
      return;
    }
    fPort = ntohs(address.sin_port);
  }
  ~SilentPort() {
    Close();
    if (fReserve >= 0) close(fReserve);
  }
  int Port() const { return fPort; }
  // Resets every connection waiting in the backlog; the port stays taken.
  void Close() {
    if (fSocket < 0) return;
    fReserve = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = Loopback(fPort);
    if (fReserve < 0 || !ShareablePort(fReserve) ||
        bind(fReserve, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
      ADD_FAILURE() << "port " << fPort << " not kept: " << strerror(errno);
    close(fSocket);
    fSocket = -1;
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
  }
  // Lets the reserve bind the port while the listener still holds it; a
  // bind to port 0 elsewhere is never given a port held this way.
  static bool ShareablePort(int socket) {
    const int on = 1;
    return setsockopt(socket, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) == 0;
  }

  int fSocket;
  int fReserve = -1;
  int fPort = 0;
};

TEST_F(LinksTest, TwoPathsMakeTwoLinksThatCarryMessagesToTheLinkedNodes) {
  BuildTree({"a", "b", "c"});
  AddWorkers("b", {"wb"});
  AddWorkers("c", {"wc"});
  SendAndWait(LinkCommand("a", "link", {"/b", "/c"}));
  EXPECT_EQ(std::multiset<std::string>({"/b", "/c"}), Regarding(TakeReplies(kSuccess, "link")));
  EXPECT_TRUE(TakeReplies(kFailure, "link").empty());

  // Each link is a child of /a under its target's node name.
  Post(UserMessage("/a/b", 1));
  ExpectReport(1, "/b:wb");
  Post(UserMessage("/a/c", 2));
  ExpectReport(2, "/c:wc");
  Post(UserMessage("/a/*", 3));
  ExpectReport(3, "/b:wb");
  ExpectReport(3, "/c:wc");
  Flush();
  for (int32 serial : {1, 2, 3}) {
    SCOPED_TRACE(serial);
    EXPECT_EQ(serial == 3 ? 2u : 1u, log.Take([serial](const BMessage& m) {
                                          int32 found;
                                          return m.what == kReport &&
                                                 m.FindInt32(kSerial, &found) == B_OK &&
                                                 found == serial;
                                        })
                                         .size())
        << "one copy for each linked node";
  }
}

// The reply of a node reached through a link must not be overtaken by the
// un-reference that goes back through the link, and so by the operation's
// completion: here the way up from the linked node is held while the
// message goes through the link.
TEST_F(LinksTest, AReplyThroughALinkArrivesBeforeTheCompletion) {
  BuildTree({"r", "p", "p/t"});
  AddWorkers("p", {"holder"});
  AddWorkers("p/t", {"wt"});
  SendAndWait(LinkCommand("r", "link", {"/p/t"}));
  ASSERT_EQ(std::multiset<std::string>({"/p/t"}), Regarding(TakeReplies(kSuccess, "link")));

  sem_id gate = create_sem(0, "hold /p");
  BMessage hold = Addressed(kHoldNode, {"/p"});
  hold.AddInt32(kGate, gate);
  Post(hold);
  log.WaitFor([](const BMessage& m) { return m.what == kNodeHeld; });

  BMessage hello = Command(kUser, "/r/t", "hello");
  hello.AddInt32(kSerial, 1);
  const BMessage done = SendAndWait(hello);
  const std::vector<BMessage> replies = TakeReplies(kSuccess, "hello");
  release_sem(gate);
  ExpectReport(1, "/p/t:wt");
  Flush();
  delete_sem(gate);

  EXPECT_FALSE(done.IsEmpty()) << "the operation completes";
  ASSERT_EQ(1u, replies.size()) << "the success reply of /p/t came before the completion";
  EXPECT_STREQ("/p/t", replies.front().FindString(KN_NAME_FROM));
}

TEST_F(LinksTest, APathMatchingNoNodeCompletesWithNothingAndStopsListening) {
  BuildTree({"a"});
  SendAndWait(LinkCommand("", "link", {"/nobody", "/.."}));
  const BMessage request = CapturedRequest();
  EXPECT_EQ(2u, StringsOf(request, KN_NAME_TO).size()) << "one request for both paths";
  EXPECT_TRUE(TakeReplies(kSuccess, "link").empty());
  EXPECT_TRUE(TakeReplies(kFailure, "link").empty());

  // The request is over once its listening point has closed. (Whether a
  // late comer finds the port closed too depends on the other processes of
  // the machine: any of them may listen there since.)
  ASSERT_NE(0, PortOf(request));
  EXPECT_FALSE(ListensHere(PortOf(request))) << "still listening on " << PortOf(request);
}

TEST_F(LinksTest, OnlyTheOneTimePasswordOpensALinkWhileTheRequestLasts) {
  // A remote child that never answers holds the request open.
  SilentPort silent;
  BMessage addSilent = Addressed(KN_COMMAND_ADDCOMPONENTS, {""});
  KNNodeSpec silentSpec("silent", "127.0.0.1", silent.Port());
  addSilent.AddFlat(KN_NAME_CHILDREN, &silentSpec);
  Post(addSilent);
  BMessage link = LinkCommand("", "link", {"/silent", "/.."});
  BMessage done = UpToTheApp(kDone, "link-done");
  link.AddMessage(KN_NAME_WHENDONE, &done);
  Post(link);
  const BMessage request = CapturedRequest();
  const std::string password = PasswordOf(request);
  ASSERT_EQ(49u, password.size());
  EXPECT_TRUE(ListensHere(PortOf(request))) << "not listening on " << PortOf(request);

  std::unique_ptr<KNDirectConnection> stray = ConnectTo(request, "/stray", nullptr);
  std::unique_ptr<KNDirectConnection> wrong = ConnectTo(request, "/wrong", "guess");
  WaitForEvent(*stray, KN_CODE_CONNECTIONCLOSED);
  WaitForEvent(*wrong, KN_CODE_CONNECTIONCLOSED);
  EXPECT_EQ(0, EventsOf(*stray, KN_CODE_CONNECTIONOPEN));
  EXPECT_EQ(0, EventsOf(*wrong, KN_CODE_CONNECTIONOPEN));

  std::unique_ptr<KNDirectConnection> right =
      ConnectTo(request, "/far/away/peer", password.c_str());
  WaitForEvent(*right, KN_CODE_CONNECTIONOPEN);
  EXPECT_EQ(std::multiset<std::string>({"/far/away/peer"}),
            Regarding(log.WaitFor(Labelled(kSuccess, "link"))));
  // The root routes to the new link by the name the password's holder gave.
  Post(UserMessage("/peer", 7));
  log.WaitFor([&](const BMessage& m) {
    int32 serial, cid;
    return m.what == kUser && m.FindInt32(kSerial, &serial) == B_OK && serial == 7 &&
           m.FindInt32(KN_NAME_CID, &cid) == B_OK && cid == right->GetId();
  });
  // No stream was made for the refused ones.
  BMessage remove = Command(KN_COMMAND_REMOVECOMPONENTS, "", "remove");
  remove.AddString(KN_NAME_SYMLINKS, "stray");
  remove.AddString(KN_NAME_SYMLINKS, "wrong");
  SendAndWait(remove);
  EXPECT_TRUE(TakeReplies(kSuccess, "remove").empty());

  silent.Close();
  log.WaitFor(Labelled(kDone, "link-done"));
  EXPECT_FALSE(ListensHere(PortOf(request))) << "still listening after completion";
  // The link made while it lasted stays.
  Post(UserMessage("/peer", 8));
  log.WaitFor([&](const BMessage& m) {
    int32 serial;
    return m.what == kUser && m.FindInt32(kSerial, &serial) == B_OK && serial == 8;
  });
}

TEST_F(LinksTest, LinkFailuresAreMatchedByIdentityOnly) {
  SilentPort silent;
  BMessage addSilent = Addressed(KN_COMMAND_ADDCOMPONENTS, {""});
  KNNodeSpec silentSpec("silent", "127.0.0.1", silent.Port());
  addSilent.AddFlat(KN_NAME_CHILDREN, &silentSpec);
  Post(addSilent);
  BMessage link = LinkCommand("", "link", {"/silent", "/.."});
  BMessage done = UpToTheApp(kDone, "link-done");
  link.AddMessage(KN_NAME_WHENDONE, &done);
  Post(link);
  const BMessage request = CapturedRequest();
  BMessage failure;
  ASSERT_EQ(B_OK, request.FindMessage(KN_NAME_ONFAILURE, &failure));
  ASSERT_EQ(uint32(KN_INTERNAL_LINKREPLY), failure.what);
  failure.AddString(KN_NAME_SYMLINKS, "/unreachable");

  // A value naming no pending link is ignored, whatever it points to.
  int somethingElse = 0;
  for (void* forged : {static_cast<void*>(&somethingElse), static_cast<void*>(nullptr)}) {
    BMessage forgery(failure);
    forgery.ReplacePointer(KN_NAME_OP_ID, forged);
    Post(forgery);
  }
  BMessage noID(failure);
  noID.RemoveName(KN_NAME_OP_ID);
  Post(noID);
  Post(failure);
  log.WaitFor(Labelled(kFailure, "link"));
  // Handled after all of them: the root works through its messages in order.
  SendAndWait(Addressed(kBoring, {""}));
  EXPECT_EQ(std::multiset<std::string>({"/unreachable"}), Regarding(TakeReplies(kFailure, "link")));

  silent.Close();
  log.WaitFor(Labelled(kDone, "link-done"));
  // The request never reached the silent node, so that link fails too; no
  // target answered, so the failure names none.
  log.WaitFor(Labelled(kFailure, "link"));
  SendAndWait(Addressed(kBoring, {""}));
  EXPECT_EQ(std::multiset<std::string>({"(none)"}), Regarding(TakeReplies(kFailure, "link")));
  // Stale once the request is over.
  Post(failure);
  SendAndWait(Addressed(kBoring, {""}));
  EXPECT_TRUE(TakeReplies(kFailure, "link").empty());
}

// A target whose connection back fails before it opens still answers: the
// requester gets a failure reply about that link, and the request completes
// rather than waiting for a link that will never come.
// A target's own failure reply names the link only inside the link target
// spec it is about; a link reported as failed twice (by both ends) is
// answered once.
TEST_F(LinksTest, ATargetsFailureNamesItsLinkAndIsAnsweredOnce) {
  SilentPort silent;  // a remote child that never answers holds the request open
  BMessage addSilent = Addressed(KN_COMMAND_ADDCOMPONENTS, {""});
  KNNodeSpec silentSpec("silent", "127.0.0.1", silent.Port());
  addSilent.AddFlat(KN_NAME_CHILDREN, &silentSpec);
  Post(addSilent);
  BMessage link = LinkCommand("", "link", {"/silent", "/.."});
  BMessage done = UpToTheApp(kDone, "link-done");
  link.AddMessage(KN_NAME_WHENDONE, &done);
  Post(link);
  const BMessage request = CapturedRequest();
  BMessage failure;
  ASSERT_EQ(B_OK, request.FindMessage(KN_NAME_ONFAILURE, &failure));
  KNNodeSpec target;
  ASSERT_EQ(B_OK, request.FindFlat(KN_NAME_LINKTARGET, &target));
  target.GetSpecMessage().AddString(KN_NAME_SYMLINKS, "/far/target");
  failure.AddFlat(KN_NAME_REGARDING, &target);
  Post(failure);
  Post(failure);
  SendAndWait(Addressed(kBoring, {""}));
  EXPECT_EQ(std::multiset<std::string>({"/far/target"}), Regarding(TakeReplies(kFailure, "link")));

  silent.Close();
  log.WaitFor(Labelled(kDone, "link-done"));
}

TEST_F(LinksTest, ALinkThatCannotConnectFailsAndTheRequestStillCompletes) {
  BuildTree({"a"});
  SilentPort closed;  // bound, but nothing listens there
  closed.Close();
  const int closedPort = closed.Port();
  BMessage request = Addressed(KN_INTERNAL_LINKREQUEST, {"/a"});
  BMessage linkInfo;
  linkInfo.AddString("password", "whatever");
  const KNNodeSpec nowhere("<knAcceptLinkPolicy>", "127.0.0.1", closedPort, linkInfo);
  request.AddFlat(KN_NAME_LINKTARGET, &nowhere);
  BMessage failure = UpToTheApp(kFailure, "link");
  request.AddMessage(KN_NAME_ONFAILURE, &failure);
  SendAndWait(request);
  const std::vector<BMessage> failures = TakeReplies(kFailure, "link");
  ASSERT_EQ(1u, failures.size());
  EXPECT_STREQ("/a", failures[0].FindString(KN_NAME_FROM));
  KNNodeSpec regarding;
  ASSERT_EQ(B_OK, failures[0].FindFlat(KN_NAME_REGARDING, &regarding));
  EXPECT_STREQ("/a", regarding.GetConstSpecMessage().FindString(KN_NAME_SYMLINKS))
      << "the regarding node spec names the link that failed";
}

TEST_F(LinksTest, RemovalByLinkPatternSparesOrdinaryChildren) {
  const struct {
    const char* field;
    std::multiset<std::string> removed;
  } cases[] = {
      {KN_NAME_SYMLINKS, {"spec:b2"}},
      {KN_NAME_CHILDREN, {"spec:b", "spec:b2"}},
  };
  BuildTree({"a", "a/b2"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    BuildTree({"b"});
    SendAndWait(LinkCommand("", "link", {"/a/b2"}));
    ASSERT_EQ(1u, TakeReplies(kSuccess, "link").size());
    BMessage remove = Command(KN_COMMAND_REMOVECOMPONENTS, "", "remove");
    remove.AddString(c.field, "b*");
    SendAndWait(remove);
    EXPECT_EQ(c.removed, Regarding(TakeReplies(kSuccess, "remove")));
    // Whatever is left is still there to be removed.
    BMessage rest = Command(KN_COMMAND_REMOVECOMPONENTS, "", "rest");
    rest.AddString(KN_NAME_CHILDREN, "b*");
    SendAndWait(rest);
    std::multiset<std::string> left = {"spec:b", "spec:b2"};
    for (const std::string& gone : c.removed) left.erase(gone);
    EXPECT_EQ(left, Regarding(TakeReplies(kSuccess, "rest")));
  }
  EXPECT_EQ(std::set<std::string>({"/", "/a", "/a/b2"}), [&] {
    BMessage ping(kUser);
    BMessage pong = UpToTheApp(kSuccess, "ping");
    ping.AddMessage(KN_NAME_ONSUCCESS, &pong);
    SendAndWait(ping);
    std::set<std::string> from;
    for (const BMessage& reply : TakeReplies(kSuccess, "ping"))
      from.insert(reply.FindString(KN_NAME_FROM));
    return from;
  }());
}

}  // namespace
}  // namespace nodetest
