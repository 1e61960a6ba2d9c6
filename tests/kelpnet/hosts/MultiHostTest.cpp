// A tree across machines: three hosts (network namespaces, each with its own
// address, a host name that resolves nowhere and a server in an empty
// directory) and the test process as the application on a fourth. Remote
// children call back to addresses that work, workers travel to each host,
// grandchildren and links cross hosts, and a node process killed, a host cut
// off or a server killed is noticed and cleaned up.
#include <KNDefaultAccessPolicy.h>
#include <KNNodeSpec.h>
#include <KelpnetDefs.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HostNetwork.h"
#include "ServerTestProtocol.h"
#include "ServerTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace kntest;

// Seconds a silent peer is given, on the hosts and in the tree: short, so
// that a partition is noticed quickly.
constexpr char kKeepAlive[] = "2";

enum : uint32 {
  kReached = B_MAKE_TYPE_CODE('r', 'c', 'h', 'd'),
  kProbe = B_MAKE_TYPE_CODE('p', 'r', 'b', 'e'),
};

std::string RegardingName(const BMessage& reply) {
  KNNodeSpec spec;
  if (reply.FindFlat(KN_NAME_REGARDING, &spec) != B_OK) return "<none>";
  return spec.GetNodeName();
}

std::function<bool(const BMessage&)> Regarding(uint32 what, const std::string& name) {
  return [what, name](const BMessage& reply) {
    return reply.what == what && RegardingName(reply) == name;
  };
}

class MultiHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = HostNetwork::WhyUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(hosts.Create(3, {std::string("keepalive=") + kKeepAlive}, HostArguments()))
        << hosts.Error();
  }

  // What each host's server gets besides the keepalive: nothing here.
  virtual HostNetwork::HostArguments HostArguments() { return nullptr; }

  // Every node process ends with the tree, and nothing of the hosts stays.
  void TearDown() override {
    if (tree != nullptr) {
      tree->QuitRoot();
      for (int i = 0; i < hosts.Count(); i++)
        EXPECT_TRUE(hosts.WaitForNodeProcesses(i, 0)) << "host " << i << ": " << Log(i);
      tree.reset();
    }
    hosts.Destroy();
    EXPECT_EQ(std::vector<std::string>{}, HostNetwork::LeftoversOf(getpid()));
  }

  // The tree's connections give a silent peer `keepalive` seconds; its
  // root runs TLS with `tls` (tls-cert=, tls-key=, tls-ca=) when given.
  void MakeTree(const char* keepalive = kKeepAlive, const std::vector<std::string>& tls = {}) {
    BMessage archive;
    archive.AddString("keepalive", keepalive);
    for (const std::string& setting : tls) {
      const size_t equals = setting.find('=');
      archive.AddString(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str());
    }
    tree = std::make_unique<TestTree>(new KNDefaultAccessPolicy(&archive));
  }

  std::string Log(int host) { return hosts.Server(host).Output(); }
  std::string Logs() {
    std::string all;
    for (int i = 0; i < hosts.Count(); i++) all += "--- host " + std::to_string(i) + ":\n" + Log(i);
    return all;
  }

  // Adds children below `to` ("" for the root); the code of the reply that
  // came for each of them (0 when none came).
  std::map<std::string, uint32> AddChildren(const char* to, const std::vector<KNNodeSpec>& specs) {
    BMessage add = AddCommand(to);
    for (const KNNodeSpec& spec : specs) add.AddFlat(KN_NAME_CHILDREN, &spec);
    tree->Send(add);
    std::map<std::string, uint32> answers;
    for (const KNNodeSpec& spec : specs) {
      const std::string name = spec.GetNodeName();
      const std::vector<BMessage> replies = tree->App().WaitFor(
          [&name](const BMessage& reply) {
            return (reply.what == kSuccess || reply.what == kFailure) &&
                   RegardingName(reply) == name;
          },
          1);
      answers[name] = replies.empty() ? 0 : replies[0].what;
    }
    return answers;
  }

  bool ShipWorker(const char* path, const char* name) {
    return kntest::ShipWorker(*tree, path, name);
  }

  int32 PingFrom(const char* path, int32 seq) { return kntest::PingFrom(*tree, path, seq); }

  // True when a message sent toward `path` reaches a node there, which
  // answers as `answerer`.
  bool Reaches(const char* path, const char* answerer) {
    BMessage probe(kProbe);
    probe.AddString(KN_NAME_TO, path);
    BMessage reached = ReplyTemplate(kReached);
    probe.AddMessage(KN_NAME_ONSUCCESS, &reached);
    tree->Send(probe);
    const bool answered =
        tree->App().WaitFor(WithString(kReached, KN_NAME_FROM, answerer), 1).size() == 1;
    tree->App().Forget();
    return answered;
  }

  HostNetwork hosts;
  std::unique_ptr<TestTree> tree;  // quits before the hosts go
};

TEST_F(MultiHostTest, EveryHostRunsARemoteChildWithTheWorkerItFetched) {
  MakeTree();
  const std::map<std::string, uint32> answers =
      AddChildren("", {hosts.Child("h0", 0), hosts.Child("h1", 1), hosts.Child("h2", 2)});
  for (const char* name : {"h0", "h1", "h2"}) ASSERT_EQ(kSuccess, answers.at(name)) << Logs();
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    const std::string path = "h" + std::to_string(i);
    ASSERT_TRUE(ShipWorker(path.c_str(), ("w" + path).c_str())) << Logs();
    const int32 pid = PingFrom(path.c_str(), i);
    ASSERT_GT(pid, 0) << Logs();
    EXPECT_TRUE(hosts.RunsOn(pid, i)) << "the worker runs on its own host";
    // The add-on came through the file cache into the host's directory.
    EXPECT_TRUE(fs::exists(fs::path(hosts.Directory(i)) / servertest::kWorkerAddOn));
    EXPECT_EQ(1u, hosts.NodeProcesses(i).size());
  }
}

TEST_F(MultiHostTest, GrandchildrenCallBackToTheirParentsOnOtherHosts) {
  MakeTree();
  ASSERT_EQ(kSuccess, AddChildren("", {hosts.Child("a", 0)}).at("a")) << Logs();
  // A node process on host 0 asks host 1 for a child, which asks host 2.
  ASSERT_EQ(kSuccess, AddChildren("a", {hosts.Child("g", 1)}).at("g")) << Logs();
  ASSERT_EQ(kSuccess, AddChildren("a/g", {hosts.Child("z", 2)}).at("z")) << Logs();
  ASSERT_TRUE(ShipWorker("a/g/z", "wz")) << Logs();
  const int32 pid = PingFrom("a/g/z", 5);
  ASSERT_GT(pid, 0) << Logs();
  EXPECT_TRUE(hosts.RunsOn(pid, 2));
  EXPECT_TRUE(Reaches("a/g", "/a/g")) << Logs();
}

TEST_F(MultiHostTest, LinksJoinNodesOnDifferentHosts) {
  MakeTree();
  const KNNodeSpec near("near");
  const std::map<std::string, uint32> answers =
      AddChildren("", {hosts.Child("a", 0), hosts.Child("b", 1), near});
  for (const char* name : {"a", "b", "near"}) ASSERT_EQ(kSuccess, answers.at(name)) << Logs();
  tree->App().Forget();
  const struct {
    const char* requester;
    const char* target;
    const char* throughLink;  // reaches the target only through the link
  } cases[] = {
      {"/a", "/b", "/a/b"},        // host 0 to host 1
      {"/b", "/near", "/b/near"},  // host 1 to the application
      {"/near", "/a", "/near/a"},  // the application to host 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requester);
    BMessage link = AddCommand(c.requester);
    link.AddString(KN_NAME_SYMLINKS, c.target);
    tree->Send(link);
    const std::vector<BMessage> linked = tree->App().WaitFor(
        [&c](const BMessage& reply) {
          const char* regarding = reply.FindString(KN_NAME_REGARDING);
          return (reply.what == kSuccess || reply.what == kFailure) && regarding != nullptr &&
                 std::string(regarding) == c.target;
        },
        1);
    ASSERT_EQ(1u, linked.size()) << Logs();
    EXPECT_EQ(kSuccess, linked[0].what);
    EXPECT_STREQ(c.requester, linked[0].FindString(KN_NAME_FROM));
    EXPECT_TRUE(Reaches(c.throughLink, c.target)) << Logs();
  }
}

TEST_F(MultiHostTest, ANodeProcessKilledIsNoticedWhenItsConnectionCloses) {
  // No keepalive in the tree: only the kernel's close can tell.
  MakeTree("0");
  const std::map<std::string, uint32> answers =
      AddChildren("", {hosts.Child("a", 0), hosts.Child("b", 1)});
  for (const char* name : {"a", "b"}) ASSERT_EQ(kSuccess, answers.at(name)) << Logs();
  ASSERT_TRUE(hosts.WaitForNodeProcesses(1, 1));
  const pid_t victim = hosts.NodeProcesses(1)[0];
  ASSERT_EQ(0, kill(victim, SIGKILL));

  EXPECT_EQ(1u, tree->App().WaitFor(Regarding(kFailure, "b"), 1).size()) << Logs();
  EXPECT_TRUE(hosts.Server(1).WaitForOutput("node process " + std::to_string(victim) +
                                            " ended by signal 9"))
      << Log(1);
  EXPECT_TRUE(Reaches("a", "/a")) << Logs();
  EXPECT_TRUE(tree->App().Kept(Regarding(kFailure, "a")).empty());
}

TEST_F(MultiHostTest, ACutOffHostIsNoticedIdleOrWithDataOutstanding) {
  const std::string why = HostNetwork::WhyNoPartitions();
  if (!why.empty()) GTEST_SKIP() << why;
  MakeTree();
  const std::map<std::string, uint32> answers =
      AddChildren("", {hosts.Child("a", 0), hosts.Child("idle", 1), hosts.Child("busy", 2)});
  for (const char* name : {"a", "idle", "busy"}) ASSERT_EQ(kSuccess, answers.at(name)) << Logs();
  ASSERT_TRUE(hosts.Partition(1));
  ASSERT_TRUE(hosts.Partition(2));
  // Messages toward "busy" that its host can no longer acknowledge; nothing
  // goes toward "idle".
  BMessage load(servertest::kLoad);
  load.AddString(KN_NAME_TO, "busy");
  load.AddData("payload", B_RAW_TYPE, std::string(1000, 'p').data(), 1000);
  for (int i = 0; i < 100; i++) tree->Send(load);

  for (const char* name : {"idle", "busy"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(1u, tree->App().WaitFor(Regarding(kFailure, name), 1).size()) << Logs();
  }
  // Each cut-off node process noticed its silent parent as well, and ended.
  for (int host : {1, 2}) {
    EXPECT_TRUE(hosts.WaitForNodeProcesses(host, 0)) << Log(host);
    EXPECT_TRUE(hosts.Server(host).WaitForOutput("ended with exit status 0")) << Log(host);
  }
  EXPECT_TRUE(Reaches("a", "/a")) << Logs();
  EXPECT_TRUE(tree->App().Kept(Regarding(kFailure, "a")).empty());
}

TEST_F(MultiHostTest, AKilledServerLeavesItsNodeProcessesServingAndRefusesNewChildren) {
  MakeTree();
  ASSERT_EQ(kSuccess, AddChildren("", {hosts.Child("c", 2)}).at("c")) << Logs();
  const pid_t server = hosts.Server(2).Pid();
  ASSERT_EQ(0, kill(server, SIGKILL));
  ASSERT_TRUE(Eventually([&] { return !hosts.RunsOn(server, 2); }));

  EXPECT_TRUE(Reaches("c", "/c")) << Logs();
  EXPECT_EQ(1u, hosts.NodeProcesses(2).size());
  EXPECT_EQ(kFailure, AddChildren("", {hosts.Child("d", 2)}).at("d"));
  EXPECT_TRUE(tree->App().Kept(Regarding(kFailure, "c")).empty());
}

// Twelve node processes, four on each host, share a job of 10,000 messages,
// each asking for a success or failure reply and a completion. A third of
// the way in one node process on host 0 is killed and host 2 is cut off:
// every message still gets its completion and at most one reply, every
// message for a node that lives on is answered with success, and what was
// queued for the lost nodes comes back as failures rather than vanishing.
TEST_F(MultiHostTest, AJobFinishesWhileANodeProcessDiesAndAHostIsCutOff) {
  const std::string why = HostNetwork::WhyNoPartitions();
  if (!why.empty()) GTEST_SKIP() << why;
  enum : uint32 {
    kJob = B_MAKE_TYPE_CODE('j', 'o', 'b', ' '),
    kJobOk = B_MAKE_TYPE_CODE('j', 'b', 'o', 'k'),
    kJobFailed = B_MAKE_TYPE_CODE('j', 'b', 'n', 'o'),
    kJobDone = B_MAKE_TYPE_CODE('j', 'b', 'd', 'n'),
  };
  constexpr int kMessages = 10000;
  constexpr int kPerHost = 4;
  MakeTree();
  std::vector<KNNodeSpec> specs;
  std::vector<std::string> names;
  for (int host = 0; host < 3; host++) {
    for (int k = 0; k < kPerHost; k++) {
      names.push_back("n" + std::to_string(host) + std::to_string(k));
      specs.push_back(hosts.Child(names.back().c_str(), host));
    }
  }
  const std::map<std::string, uint32> answers = AddChildren("", specs);
  for (const std::string& name : names) ASSERT_EQ(kSuccess, answers.at(name)) << name << Logs();
  ASSERT_TRUE(hosts.WaitForNodeProcesses(0, kPerHost));
  const pid_t victim = hosts.NodeProcesses(0)[0];

  const std::string payload(2000, 'j');
  for (int32 seq = 0; seq < kMessages; seq++) {
    BMessage job(kJob);
    job.AddString(KN_NAME_TO, names[static_cast<size_t>(seq) % names.size()].c_str());
    job.AddData("payload", B_RAW_TYPE, payload.data(), static_cast<ssize_t>(payload.size()));
    for (uint32 code : {kJobOk, kJobFailed, kJobDone}) {
      BMessage reply = ReplyTemplate(code);
      reply.AddInt32(servertest::kSeq, seq);
      job.AddMessage(code == kJobOk       ? KN_NAME_ONSUCCESS
                     : code == kJobFailed ? KN_NAME_ONFAILURE
                                          : KN_NAME_WHENDONE,
                     &reply);
    }
    tree->Send(job);
    if (seq == kMessages / 3) {
      ASSERT_EQ(0, kill(victim, SIGKILL));
      ASSERT_TRUE(hosts.Partition(2));
    }
  }
  ASSERT_TRUE(Eventually([&] { return tree->App().Count(WithCode(kJobDone)) >= kMessages; }))
      << tree->App().Count(WithCode(kJobDone)) << " completions\n"
      << Logs();

  // The nodes lost: the killed one (its creation answers with failure now)
  // and the four on host 2.
  std::vector<bool> lost(names.size(), false);
  for (size_t i = 0; i < names.size(); i++)
    lost[i] = names[i][1] == '2' || !tree->App().Kept(Regarding(kFailure, names[i])).empty();
  ASSERT_EQ(1 + kPerHost, std::count(lost.begin(), lost.end(), true)) << Logs();

  std::vector<int> done(kMessages, 0), ok(kMessages, 0), failed(kMessages, 0);
  for (const BMessage& message : tree->App().Kept([](const BMessage& m) {
         return m.what == kJobOk || m.what == kJobFailed || m.what == kJobDone;
       })) {
    int32 seq = -1;
    ASSERT_EQ(B_OK, message.FindInt32(servertest::kSeq, &seq));
    ASSERT_TRUE(seq >= 0 && seq < kMessages);
    (message.what == kJobOk ? ok : message.what == kJobFailed ? failed : done)[seq]++;
  }
  int lostFailures = 0;
  for (int seq = 0; seq < kMessages; seq++) {
    SCOPED_TRACE(seq);
    const bool forLost = lost[static_cast<size_t>(seq) % names.size()];
    ASSERT_EQ(1, done[seq]);
    ASSERT_LE(ok[seq] + failed[seq], 1);
    if (forLost) {
      lostFailures += failed[seq];
    } else {
      ASSERT_EQ(1, ok[seq]);
    }
  }
  EXPECT_GT(lostFailures, 0) << "what was queued for the lost nodes came back";
}

// The same tree with every connection over TLS: each host's server has a
// certificate of its own naming its address, made by the credentials script
// with one CA for all, and so has the application.
class MultiHostTLSTest : public MultiHostTest {
 protected:
  HostNetwork::HostArguments HostArguments() override {
    credentials = fs::temp_directory_path() / ("multi-host-tls-" + std::to_string(getpid()));
    fs::remove_all(credentials);
    return [this](int host, const std::string& address) -> std::vector<std::string> {
      const std::string name = "host" + std::to_string(host);
      // The application's certificate names the address the hosts reach it
      // at; it is made with the first host's, by the same CA.
      std::vector<std::string> command = {KN_SOURCE_DIR "/scripts/make-credentials",
                                          credentials.string(), name + "=" + address};
      if (host == 0) command.push_back("app=" + hosts.OwnAddress());
      std::string output;
      if (RunCommand(command, &output) != 0) {
        ADD_FAILURE() << output;
        return {};
      }
      return Settings(name);
    };
  }
  void TearDown() override {
    MultiHostTest::TearDown();
    fs::remove_all(credentials);
  }
  std::vector<std::string> Settings(const std::string& name) const {
    return {"tls-cert=" + (credentials / (name + ".pem")).string(),
            "tls-key=" + (credentials / (name + ".key")).string(),
            "tls-ca=" + (credentials / "ca.pem").string()};
  }

  fs::path credentials;
};

TEST_F(MultiHostTLSTest, ChildrenGrandchildrenAndLinksCrossHostsOverTLS) {
  MakeTree(kKeepAlive, Settings("app"));
  const KNNodeSpec near("near");
  std::map<std::string, uint32> answers =
      AddChildren("", {hosts.Child("a", 0), hosts.Child("b", 1), near});
  for (const char* name : {"a", "b", "near"}) ASSERT_EQ(kSuccess, answers.at(name)) << Logs();
  for (int i = 0; i < 3; i++)
    EXPECT_TRUE(hosts.Server(i).WaitForOutput("accepts only TLS")) << Log(i);

  // Workers through the file cache, on the host they were sent to.
  ASSERT_TRUE(ShipWorker("a", "wa")) << Logs();
  const int32 pid = PingFrom("a", 1);
  ASSERT_GT(pid, 0) << Logs();
  EXPECT_TRUE(hosts.RunsOn(pid, 0));
  EXPECT_TRUE(fs::exists(fs::path(hosts.Directory(0)) / servertest::kWorkerAddOn));

  // A grandchild on a third host calls back to its parent on host 0, each
  // side checking the other's certificate against the address dialled.
  ASSERT_EQ(kSuccess, AddChildren("a", {hosts.Child("z", 2)}).at("z")) << Logs();
  ASSERT_TRUE(ShipWorker("a/z", "wz")) << Logs();
  const int32 grandPid = PingFrom("a/z", 2);
  ASSERT_GT(grandPid, 0) << Logs();
  EXPECT_TRUE(hosts.RunsOn(grandPid, 2));

  tree->App().Forget();
  const struct {
    const char* requester;
    const char* target;
    const char* throughLink;
  } links[] = {{"/a", "/b", "/a/b"}, {"/b", "/near", "/b/near"}, {"/near", "/a/z", "/near/z"}};
  for (const auto& link : links) {
    SCOPED_TRACE(link.requester);
    BMessage command = AddCommand(link.requester);
    command.AddString(KN_NAME_SYMLINKS, link.target);
    tree->Send(command);
    const std::vector<BMessage> linked = tree->App().WaitFor(
        [&link](const BMessage& reply) {
          const char* regarding = reply.FindString(KN_NAME_REGARDING);
          return (reply.what == kSuccess || reply.what == kFailure) && regarding != nullptr &&
                 std::string(regarding) == link.target;
        },
        1);
    ASSERT_EQ(1u, linked.size()) << Logs();
    EXPECT_EQ(kSuccess, linked[0].what) << Logs();
    EXPECT_TRUE(Reaches(link.throughLink, link.target)) << Logs();
  }
}

// A tree without credentials is refused by a host that requires TLS, with
// its failure reply at once and one line on the host naming it.
TEST_F(MultiHostTLSTest, APlainTreeIsRefusedByATLSHost) {
  MakeTree();
  ASSERT_EQ(kFailure, AddChildren("", {hosts.Child("plain", 0)}).at("plain")) << Logs();
  EXPECT_TRUE(Eventually([&] {
    return Log(0).find(hosts.OwnAddress() + " port") != std::string::npos &&
           Log(0).find("failed: the peer does not speak TLS") != std::string::npos;
  })) << Log(0);
  EXPECT_EQ(0u, hosts.NodeProcesses(0).size());
}

}  // namespace
