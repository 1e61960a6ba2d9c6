// A tree that spans the test process and node processes of a server: the
// remote child's replies, routing both ways, completions across processes,
// the node process's end, refused and unanswered connections.
#include <KNNodeSpec.h>
#include <KelpnetDefs.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "ServerTestProtocol.h"
#include "ServerTestSupport.h"

namespace {

using namespace kntest;

enum : uint32 {
  kPingDelivered = B_MAKE_TYPE_CODE('p', 'd', 'o', 'k'),
  kPingDone = B_MAKE_TYPE_CODE('p', 'd', 'n', 'e'),
  kRemoved = B_MAKE_TYPE_CODE('r', 'm', 'o', 'k'),
};

// The position of the first kept code `what`, or -1.
long PositionOf(const std::vector<uint32>& codes, uint32 what) {
  const auto found = std::find(codes.begin(), codes.end(), what);
  return found == codes.end() ? -1 : found - codes.begin();
}

std::string RegardingName(const BMessage& reply) {
  KNNodeSpec spec;
  if (reply.FindFlat(KN_NAME_REGARDING, &spec) != B_OK) return "<none>";
  return spec.GetNodeName();
}

class RemoteChildTest : public ::testing::Test {
 protected:
  // The server's arguments after port=0.
  void StartServer(const std::vector<std::string>& arguments = {}) {
    ASSERT_TRUE(server.Launch(arguments)) << server.Output();
  }

  // Adds remote children under the root; `whenDone` adds a kDone
  // completion.
  void AddChildren(const std::vector<KNNodeSpec>& children, bool whenDone = false) {
    BMessage add = AddCommand("");
    for (const KNNodeSpec& child : children) add.AddFlat(KN_NAME_CHILDREN, &child);
    if (whenDone) {
      BMessage done = ReplyTemplate(kDone);
      add.AddMessage(KN_NAME_WHENDONE, &done);
    }
    tree.Send(add);
  }

  // A child named "child" on the server, connected; false when it did not
  // answer with success.
  bool AddConnectedChild() {
    AddChildren({RemoteChild("child", server.Port())});
    return tree.App().WaitFor(WithString(kSuccess, KN_NAME_FROM, "/"), 1).size() == 1;
  }

  // Sends `message` into the tree toward each path of `to`.
  void SendTo(BMessage message, const std::vector<const char*>& to) {
    for (const char* path : to) message.AddString(KN_NAME_TO, path);
    tree.Send(message);
  }

  ServerProcess server;  // outlives the tree: its node processes end first
  TestTree tree;
};

TEST_F(RemoteChildTest, SucceedsOnceConnectedAndCompletesOnlyAfterThat) {
  StartServer();
  AddChildren({RemoteChild("child", server.Port())}, true);
  const std::vector<BMessage> success = tree.App().WaitFor(WithCode(kSuccess), 1);
  ASSERT_EQ(success.size(), 1u);
  EXPECT_STREQ(success[0].FindString(KN_NAME_FROM), "/");
  EXPECT_EQ(RegardingName(success[0]), "child");
  ASSERT_EQ(tree.App().WaitFor(WithCode(kDone), 1).size(), 1u);
  const std::vector<uint32> codes = tree.App().Codes();
  EXPECT_LT(PositionOf(codes, kSuccess), PositionOf(codes, kDone));
  EXPECT_EQ(PositionOf(codes, kFailure), -1);
  // One node process, started by the server.
  EXPECT_TRUE(WaitForChildren(server.Pid(), 1));
}

TEST_F(RemoteChildTest, RoutesToWorkersInTheNodeProcessAndBackToTheApplication) {
  StartServer();
  ASSERT_TRUE(AddConnectedChild());
  // A worker in the remote child, and a local grandchild with a worker of
  // its own, both in the node process.
  BMessage add = AddCommand("child");
  BMessage childWorker = WorkerArchive("w-child");
  add.AddMessage(KN_NAME_WORKERS, &childWorker);
  KNNodeSpec grand("grand");
  add.AddFlat(KN_NAME_CHILDREN, &grand);
  tree.Send(add);
  ASSERT_EQ(tree.App().WaitFor(WithString(kSuccess, KN_NAME_FROM, "/child"), 2).size(), 2u);
  add = AddCommand("child/grand");
  BMessage grandWorker = WorkerArchive("w-grand");
  add.AddMessage(KN_NAME_WORKERS, &grandWorker);
  tree.Send(add);
  ASSERT_EQ(tree.App().WaitFor(WithString(kSuccess, KN_NAME_FROM, "/child/grand"), 1).size(), 1u);

  BMessage ping(servertest::kPing);
  ping.AddInt32(servertest::kSeq, 7);
  BMessage delivered = ReplyTemplate(kPingDelivered);
  ping.AddMessage(KN_NAME_ONSUCCESS, &delivered);
  BMessage done = ReplyTemplate(kPingDone);
  ping.AddMessage(KN_NAME_WHENDONE, &done);
  SendTo(ping, {"c*", "c*/g*"});

  const std::vector<BMessage> pongs = tree.App().WaitFor(WithCode(servertest::kPong), 2);
  ASSERT_EQ(pongs.size(), 2u);
  std::vector<std::string> seen;
  const std::vector<ProcessInfo> nodes = ChildrenOf(server.Pid());
  ASSERT_EQ(nodes.size(), 1u);
  for (const BMessage& pong : pongs) {
    seen.push_back(std::string(pong.FindString(servertest::kWorker)) + "@" +
                   pong.FindString(servertest::kNodePath));
    int32 pid = 0, seq = 0;
    EXPECT_EQ(pong.FindInt32(servertest::kPid, &pid), B_OK);
    EXPECT_EQ(pid, nodes[0].pid) << "the pong comes from the node process";
    EXPECT_EQ(pong.FindInt32(servertest::kSeq, &seq), B_OK);
    EXPECT_EQ(seq, 7);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"w-child@/child", "w-grand@/child/grand"}));

  const std::vector<BMessage> replies = tree.App().WaitFor(WithCode(kPingDelivered), 2);
  ASSERT_EQ(replies.size(), 2u);
  std::vector<std::string> from = {replies[0].FindString(KN_NAME_FROM),
                                   replies[1].FindString(KN_NAME_FROM)};
  std::sort(from.begin(), from.end());
  EXPECT_EQ(from, (std::vector<std::string>{"/child", "/child/grand"}));
  ASSERT_EQ(tree.App().WaitFor(WithCode(kPingDone), 1).size(), 1u);
  // The completion comes once, after both nodes in the other process
  // answered.
  const std::vector<uint32> codes = tree.App().Codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), kPingDone), 1);
  const long lastDelivered =
      codes.rend() - std::find(codes.rbegin(), codes.rend(), kPingDelivered) - 1;
  EXPECT_LT(lastDelivered, PositionOf(codes, kPingDone));
}

TEST_F(RemoteChildTest, RemovingTheChildEndsItsNodeProcess) {
  StartServer();
  ASSERT_TRUE(AddConnectedChild());
  ASSERT_TRUE(WaitForChildren(server.Pid(), 1));
  BMessage remove(KN_COMMAND_REMOVECOMPONENTS);
  remove.AddString(KN_NAME_TO, "");
  remove.AddString(KN_NAME_CHILDREN, "child");
  BMessage removed = ReplyTemplate(kRemoved);
  remove.AddMessage(KN_NAME_ONSUCCESS, &removed);
  tree.Send(remove);
  const std::vector<BMessage> replies = tree.App().WaitFor(WithCode(kRemoved), 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(RegardingName(replies[0]), "child");
  // The command that made the child hears of its end as well.
  const std::vector<BMessage> failures = tree.App().WaitFor(WithCode(kFailure), 1);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(RegardingName(failures[0]), "child");
  // The node process is gone, and reaped.
  EXPECT_TRUE(WaitForChildren(server.Pid(), 0));
}

TEST_F(RemoteChildTest, QuitEndsTheNodeProcessAndTheChildAnswersFailure) {
  StartServer();
  ASSERT_TRUE(AddConnectedChild());
  ASSERT_TRUE(WaitForChildren(server.Pid(), 1));
  BMessage quit(KN_COMMAND_QUIT);
  SendTo(quit, {"child"});
  EXPECT_TRUE(WaitForChildren(server.Pid(), 0));
  const std::vector<BMessage> failures = tree.App().WaitFor(WithCode(kFailure), 1);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(RegardingName(failures[0]), "child");
}

TEST_F(RemoteChildTest, QuittingTheRootEndsEveryNodeProcess) {
  StartServer();
  AddChildren({RemoteChild("one", server.Port()), RemoteChild("two", server.Port())});
  ASSERT_EQ(tree.App().WaitFor(WithCode(kSuccess), 2).size(), 2u);
  ASSERT_TRUE(WaitForChildren(server.Pid(), 2));
  tree.QuitRoot();
  EXPECT_TRUE(WaitForChildren(server.Pid(), 0));
}

TEST_F(RemoteChildTest, OnlyTheServersPasswordGetsANodeProcess) {
  StartServer({"password=bluefinch"});
  struct Case {
    const char* name;
    const char* password;
    bool admitted;
  };
  const Case cases[] = {
      {"none", nullptr, false},
      {"wrong", "bluefish", false},
      {"prefix", "bluefinc", false},
      {"right", "bluefinch", true},
  };
  for (const Case& c : cases) {
    AddChildren({RemoteChild(c.name, server.Port(), c.password)});
    const uint32 outcome = c.admitted ? kSuccess : kFailure;
    const std::vector<BMessage> replies = tree.App().WaitFor(
        [&](const BMessage& reply) {
          return (reply.what == kSuccess || reply.what == kFailure) &&
                 RegardingName(reply) == c.name;
        },
        1);
    ASSERT_EQ(replies.size(), 1u) << c.name;
    EXPECT_EQ(replies[0].what, outcome) << c.name;
    EXPECT_EQ(ChildrenOf(server.Pid()).size(), c.admitted ? 1u : 0u) << c.name;
  }
  EXPECT_NE(server.Output().find("denied the connection"), std::string::npos) << server.Output();
}

TEST_F(RemoteChildTest, AServerThatDoesNotAnswerGivesFailureWhenItsConnectionCloses) {
  Listener silent;
  AddChildren({RemoteChild("child", silent.Port())}, true);
  const int accepted = silent.Accept();
  ASSERT_GE(accepted, 0);
  KNNodeSpec identity;
  ASSERT_TRUE(ReceiveIdentity(accepted, identity));
  // The client waits for an answer that does not come: nothing is decided.
  EXPECT_TRUE(tree.App().Kept(WithCode(kSuccess)).empty());
  EXPECT_TRUE(tree.App().Kept(WithCode(kFailure)).empty());
  EXPECT_TRUE(tree.App().Kept(WithCode(kDone)).empty());
  CloseSocket(accepted);
  ASSERT_EQ(tree.App().WaitFor(WithCode(kDone), 1).size(), 1u);
  const std::vector<uint32> codes = tree.App().Codes();
  EXPECT_EQ(PositionOf(codes, kSuccess), -1);
  ASSERT_NE(PositionOf(codes, kFailure), -1);
  EXPECT_LT(PositionOf(codes, kFailure), PositionOf(codes, kDone));
}

TEST_F(RemoteChildTest, AServerThatIsNotThereGivesFailureAndCompletion) {
  int port;
  {
    Listener gone;
    port = gone.Port();
  }
  AddChildren({RemoteChild("child", port)}, true);
  ASSERT_EQ(tree.App().WaitFor(WithCode(kDone), 1).size(), 1u);
  const std::vector<uint32> codes = tree.App().Codes();
  EXPECT_EQ(PositionOf(codes, kSuccess), -1);
  ASSERT_NE(PositionOf(codes, kFailure), -1);
  EXPECT_LT(PositionOf(codes, kFailure), PositionOf(codes, kDone));
}

TEST_F(RemoteChildTest, TheServersPolicyAddOnRunsInEveryNodeProcess) {
  StartServer({std::string("policy=") + servertest::kPolicyAddOn, "greeting=hello"});
  ASSERT_TRUE(AddConnectedChild());
  EXPECT_TRUE(server.WaitForOutput(std::string(servertest::kNodeStartLine) + "hello\n"))
      << server.Output();
}

TEST_F(RemoteChildTest, EveryEncodingCarriesMessagesBothWays) {
  struct Case {
    const char* name;
    uint32 code;
  };
  const Case cases[] = {
      {"none", KN_ENCODING_NONE},
      {"batch", KN_ENCODING_BATCH},
      {"zliblight", KN_ENCODING_ZLIBLIGHT},
      {"zlibheavy", KN_ENCODING_ZLIBHEAVY},
  };
  for (const Case& c : cases) {
    ServerProcess encodingServer;
    ASSERT_TRUE(encodingServer.Launch({std::string("encoding=") + c.name})) << c.name;
    TestTree encodingTree;
    BMessage parameters(KN_COMMAND_SETPARAMETERS);
    parameters.AddString(KN_NAME_TO, "");
    parameters.AddInt32(KN_NAME_TRANSMISSIONENCODING, static_cast<int32>(c.code));
    encodingTree.Send(parameters);
    BMessage add = AddCommand("");
    const KNNodeSpec child = RemoteChild("child", encodingServer.Port());
    add.AddFlat(KN_NAME_CHILDREN, &child);
    encodingTree.Send(add);
    ASSERT_EQ(encodingTree.App().WaitFor(WithCode(kSuccess), 1).size(), 1u) << c.name;
    add = AddCommand("child");
    BMessage worker = WorkerArchive("w");
    add.AddMessage(KN_NAME_WORKERS, &worker);
    encodingTree.Send(add);
    ASSERT_EQ(encodingTree.App().WaitFor(WithCode(kSuccess), 2).size(), 2u) << c.name;
    for (int32 seq = 0; seq < 20; seq++) {
      BMessage ping(servertest::kPing);
      ping.AddString(KN_NAME_TO, "child");
      ping.AddInt32(servertest::kSeq, seq);
      encodingTree.Send(ping);
    }
    const std::vector<BMessage> pongs = encodingTree.App().WaitFor(WithCode(servertest::kPong), 20);
    ASSERT_EQ(pongs.size(), 20u) << c.name;
    // One worker and one path: they come back in the order they went.
    for (int32 seq = 0; seq < 20; seq++) {
      int32 got = -1;
      pongs[static_cast<size_t>(seq)].FindInt32(servertest::kSeq, &got);
      EXPECT_EQ(got, seq) << c.name;
    }
  }
}

// A server started by a name found on PATH, from another directory, as an
// installed server is: its node processes start from its own file, which no
// word of its command line names.
TEST_F(RemoteChildTest, AServerStartedByItsNameOnPathStartsNodeProcessesFromItsOwnFile) {
  namespace fs = std::filesystem;
  std::string bin = (fs::temp_directory_path() / "kelpnet-path-XXXXXX").string();
  ASSERT_NE(mkdtemp(bin.data()), nullptr);
  const fs::path program = fs::canonical(kProgram);
  fs::create_symlink(program, fs::path(bin) / "kelpnet-server");

  ChildProgram byName;
  ASSERT_TRUE(byName.Start(
      {"/bin/sh", "-c", "cd / && PATH=" + bin + ":\"$PATH\" exec kelpnet-server port=0"}));
  ASSERT_TRUE(byName.WaitForOutput(" access policy.\n")) << byName.Output();
  std::smatch match;
  const std::string output = byName.Output();
  ASSERT_TRUE(std::regex_search(output, match, std::regex("listening on port ([0-9]+),")));

  AddChildren({RemoteChild("child", std::atoi(match[1].str().c_str()))});
  EXPECT_EQ(tree.App().WaitFor(WithString(kSuccess, KN_NAME_FROM, "/"), 1).size(), 1u)
      << byName.Output();
  const std::vector<ProcessInfo> nodes = ChildrenOf(byName.Pid());
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(ReadProcFile(nodes[0].pid, "cmdline"), program.string() + '\0');
  tree.QuitRoot();
  EXPECT_TRUE(WaitForChildren(byName.Pid(), 0));
  fs::remove_all(bin);
}

// A service manager stops the server with SIGTERM and leaves its node
// processes alone: the server ends cleanly, its node processes go on serving
// their trees.
TEST_F(RemoteChildTest, SigtermStopsTheServerCleanlyAndItsNodeProcessesServeOn) {
  StartServer();
  ASSERT_TRUE(AddConnectedChild());
  BMessage worker = WorkerArchive("w");
  BMessage ship = AddCommand("child");
  ship.AddMessage(KN_NAME_WORKERS, &worker);
  tree.Send(ship);
  ASSERT_EQ(tree.App().WaitFor(WithCode(kSuccess), 2).size(), 2u) << server.Output();
  const std::vector<ProcessInfo> nodes = ChildrenOf(server.Pid());
  ASSERT_EQ(nodes.size(), 1u);

  ASSERT_EQ(kill(server.Pid(), SIGTERM), 0);
  // Ended (a zombie until the test reaps it), while its node process lives.
  const pid_t serverPid = server.Pid();
  ASSERT_TRUE(Eventually([serverPid] {
    const std::string stat = ReadProcFile(serverPid, "stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && stat.compare(close, 4, ") Z ") == 0;
  })) << server.Output();
  // Its node process holds the pipe open: the last line may still be on its
  // way to the reader.
  EXPECT_TRUE(server.WaitForOutput("Kelpnet server: stopping on signal 15.\n")) << server.Output();

  BMessage ping(servertest::kPing);
  ping.AddString(KN_NAME_TO, "child");
  tree.Send(ping);
  const std::vector<BMessage> pongs = tree.App().WaitFor(WithCode(servertest::kPong), 1);
  ASSERT_EQ(pongs.size(), 1u);
  int32 pid = 0;
  pongs[0].FindInt32(servertest::kPid, &pid);
  EXPECT_EQ(pid, int32(nodes[0].pid));
  // The node process held the server's output; it ends with the tree.
  tree.QuitRoot();
  EXPECT_EQ(server.WaitForExit(), 0) << server.Output();
}

// A server configured as the service is: settings from a file, the password
// from a file of its own, node processes working in the cache directory; a
// name on the command line wins over the file's.
TEST_F(RemoteChildTest, AConfigFileSetsThePasswordAndTheCacheDirectory) {
  namespace fs = std::filesystem;
  std::string directory = (fs::temp_directory_path() / "kelpnet-config-XXXXXX").string();
  ASSERT_NE(mkdtemp(directory.data()), nullptr);
  const fs::path cache = fs::path(directory) / "cache";
  fs::create_directory(cache);
  std::ofstream(fs::path(directory) / "password") << "sea-otter-42\n";
  fs::permissions(fs::path(directory) / "password", fs::perms::owner_read | fs::perms::owner_write);
  Listener taken;  // the file's port: only the command line's port=0 can bind
  std::ofstream(fs::path(directory) / "server.conf")
      << "# the service's settings\n\nport=" << taken.Port() << "\n password-file = " << directory
      << "/password\ncache=" << cache.string() << "\n";
  StartServer({"config=" + directory + "/server.conf"});

  AddChildren({RemoteChild("stranger", server.Port())});
  EXPECT_EQ(tree.App().WaitFor(WithCode(kFailure), 1).size(), 1u) << server.Output();
  AddChildren({RemoteChild("friend", server.Port(), "sea-otter-42")});
  ASSERT_EQ(tree.App().WaitFor(WithCode(kSuccess), 1).size(), 1u) << server.Output();
  const std::vector<ProcessInfo> nodes = ChildrenOf(server.Pid());
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(nodes[0].pid) + "/cwd"), cache);
  tree.QuitRoot();
  EXPECT_TRUE(WaitForChildren(server.Pid(), 0));
  fs::remove_all(directory);
}

}  // namespace
