// Trees across a server that accepts only TLS: remote children whose
// workers come through the file cache, grandchildren, links between node
// processes and with the application, each way a child cannot be made (the
// failure replies come at once, with one line in the server's output naming
// the peer and the reason), what a relay on the path sees, and the server's
// TLS settings on its command line.
#include <KNDefaultAccessPolicy.h>
#include <KNNodeSpec.h>
#include <KelpnetDefs.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ServerTestProtocol.h"
#include "ServerTestSupport.h"
#include "TestCredentials.h"
#include "TestRelay.h"

namespace {

namespace fs = std::filesystem;
using kntest::kFailure;
using kntest::kSuccess;
using testsupport::IssuedCredentials;
using testsupport::TestAuthority;

const char kPassword[] = "bluefinch-on-the-wire";

enum : uint32 {
  kReached = B_MAKE_TYPE_CODE('r', 'c', 'h', 'd'),
  kProbe = B_MAKE_TYPE_CODE('p', 'r', 'b', 'e'),
};

std::string RegardingName(const BMessage& reply) {
  KNNodeSpec spec;
  if (reply.FindFlat(KN_NAME_REGARDING, &spec) != B_OK) return "<none>";
  return spec.GetNodeName();
}

void AddCredentials(BMessage& message, const char* certName, const char* keyName,
                    const char* caName, const IssuedCredentials& issued,
                    const std::string& authority) {
  message.AddString(certName, issued.certificate.c_str());
  message.AddString(keyName, issued.key.c_str());
  message.AddString(caName, authority.c_str());
}

class TLSServerTest : public testing::Test {
 protected:
  void SetUp() override {
    directory = testsupport::MakeScratchDirectory("tls-server-test");
    serverDirectory = directory + "/server";
    ASSERT_TRUE(fs::create_directory(serverDirectory));
    trusted = std::make_unique<TestAuthority>(directory, "trusted");
    stranger = std::make_unique<TestAuthority>(directory, "stranger");
    ASSERT_TRUE(trusted->Valid() && stranger->Valid());
    serverIssued = trusted->Issue("server", testsupport::LocalNames());
    appIssued = trusted->Issue("app", testsupport::LocalNames());
    ASSERT_FALSE(serverIssued.key.empty() || appIssued.key.empty());
  }
  void TearDown() override {
    tree.reset();
    server.Kill();
    testsupport::RemoveDirectory(directory);
  }

  std::vector<std::string> TLSArguments(const IssuedCredentials& issued) {
    return {"tls-cert=" + issued.certificate, "tls-key=" + issued.key,
            "tls-ca=" + trusted->CertificatePath()};
  }
  void StartServer(std::vector<std::string> arguments) {
    arguments.push_back(std::string("password=") + kPassword);
    ASSERT_TRUE(server.Launch(arguments, serverDirectory)) << server.Output();
  }

  // A tree whose root has the application's credentials, or none.
  void MakeTree(bool rootCredentials) {
    BMessage archive;
    if (rootCredentials)
      AddCredentials(archive, "tls-cert", "tls-key", "tls-ca", appIssued,
                     trusted->CertificatePath());
    tree = std::make_unique<kntest::TestTree>(new KNDefaultAccessPolicy(&archive));
    ASSERT_NE(nullptr, tree->Root());
  }

  // A remote child on the server, with credentials of its own when given.
  KNNodeSpec Child(const char* name, const IssuedCredentials* issued = nullptr,
                   const TestAuthority* authority = nullptr) {
    KNNodeSpec spec = kntest::RemoteChild(name, server.Port(), kPassword);
    if (issued != nullptr)
      AddCredentials(spec.GetSpecMessage(), KN_NAME_TLSCERT, KN_NAME_TLSKEY, KN_NAME_TLSCA, *issued,
                     (authority != nullptr ? authority : trusted.get())->CertificatePath());
    return spec;
  }

  // The code of the reply to adding `spec` below `to`, or 0 when none came.
  uint32 AddChild(const char* to, const KNNodeSpec& spec) {
    BMessage add = kntest::AddCommand(to);
    add.AddFlat(KN_NAME_CHILDREN, &spec);
    tree->Send(add);
    const std::string name = spec.GetNodeName();
    const std::vector<BMessage> replies = tree->App().WaitFor(
        [&name](const BMessage& reply) {
          return (reply.what == kSuccess || reply.what == kFailure) && RegardingName(reply) == name;
        },
        1);
    return replies.empty() ? 0 : replies[0].what;
  }

  bool ShipWorker(const char* path, const char* name) {
    return kntest::ShipWorker(*tree, path, name);
  }

  int32 PingFrom(const char* path, int32 seq) { return kntest::PingFrom(*tree, path, seq); }

  uint32 Link(const char* requester, const char* target) {
    BMessage link = kntest::AddCommand(requester);
    link.AddString(KN_NAME_SYMLINKS, target);
    tree->Send(link);
    const std::vector<BMessage> replies = tree->App().WaitFor(
        [target](const BMessage& reply) {
          const char* regarding = reply.FindString(KN_NAME_REGARDING);
          return (reply.what == kSuccess || reply.what == kFailure) && regarding != nullptr &&
                 std::string(regarding) == target;
        },
        1);
    return replies.empty() ? 0 : replies[0].what;
  }

  bool Reaches(const char* path, const char* answerer) {
    BMessage probe(kProbe);
    probe.AddString(KN_NAME_TO, path);
    BMessage reached = kntest::ReplyTemplate(kReached);
    probe.AddMessage(KN_NAME_ONSUCCESS, &reached);
    tree->Send(probe);
    const bool answered =
        tree->App().WaitFor(kntest::WithString(kReached, KN_NAME_FROM, answerer), 1).size() == 1;
    tree->App().Forget();
    return answered;
  }

  std::string directory, serverDirectory;
  std::unique_ptr<TestAuthority> trusted, stranger;
  IssuedCredentials serverIssued, appIssued;
  kntest::ServerProcess server;  // outlives the tree: its node processes end first
  std::unique_ptr<kntest::TestTree> tree;
};

TEST_F(TLSServerTest, ChildrenWorkersGrandchildrenAndLinksRunOverTLS) {
  StartServer(TLSArguments(serverIssued));
  EXPECT_TRUE(server.WaitForOutput("accepts only TLS, with client certificates"))
      << server.Output();
  MakeTree(true);
  ASSERT_EQ(kSuccess, AddChild("", Child("a"))) << server.Output();
  ASSERT_EQ(kSuccess, AddChild("", Child("b"))) << server.Output();
  ASSERT_EQ(kSuccess, AddChild("", KNNodeSpec("near")));

  // The worker's add-on comes from the application through the file cache,
  // over the call-back connection.
  ASSERT_TRUE(ShipWorker("a", "wa")) << server.Output();
  const int32 pid = PingFrom("a", 1);
  ASSERT_GT(pid, 0) << server.Output();
  EXPECT_NE(pid, int32(getpid()));
  EXPECT_TRUE(fs::exists(fs::path(serverDirectory) / servertest::kWorkerAddOn));

  // A grandchild: the node process connects to the server with its own
  // connection's credentials (the server's), and is called back so.
  ASSERT_EQ(kSuccess, AddChild("a", Child("g"))) << server.Output();
  ASSERT_TRUE(ShipWorker("a/g", "wg")) << server.Output();
  EXPECT_GT(PingFrom("a/g", 2), 0) << server.Output();

  // Links between node processes, and with the application's own node.
  tree->App().Forget();
  const struct {
    const char* requester;
    const char* target;
    const char* throughLink;
  } links[] = {{"/a", "/b", "/a/b"}, {"/b", "/near", "/b/near"}, {"/near", "/a", "/near/a"}};
  for (const auto& link : links) {
    SCOPED_TRACE(link.requester);
    ASSERT_EQ(kSuccess, Link(link.requester, link.target)) << server.Output();
    EXPECT_TRUE(Reaches(link.throughLink, link.target)) << server.Output();
  }
  EXPECT_TRUE(kntest::WaitForChildren(server.Pid(), 3));
}

TEST_F(TLSServerTest, AChildSpecNamesCredentialsOfItsOwn) {
  StartServer(TLSArguments(serverIssued));
  MakeTree(false);
  ASSERT_EQ(kSuccess, AddChild("", Child("own", &appIssued))) << server.Output();
  ASSERT_TRUE(ShipWorker("own", "wo")) << server.Output();
  EXPECT_GT(PingFrom("own", 3), 0);
}

// One way a remote child cannot be made over TLS.
struct ChildRefusal {
  const char* name;
  bool tlsServer;        // the server runs with its credentials
  bool serverElsewhere;  // its certificate names another host
  // The child's credentials: null for none.
  std::function<const IssuedCredentials*(TLSServerTest&, IssuedCredentials&)> child;
  const char* password;
  const char* serverSays;  // in the server's output (its node process's included)
};

class TLSChildRefusalTest : public TLSServerTest, public testing::WithParamInterface<ChildRefusal> {
 public:
  IssuedCredentials Issue(bool fromStranger, const char* file, std::vector<std::string> names,
                          long from, long until) {
    return (fromStranger ? *stranger : *trusted).Issue(file, names, from, until);
  }
  const IssuedCredentials* App() { return &appIssued; }
  const TestAuthority* Stranger() { return stranger.get(); }
};

TEST_P(TLSChildRefusalTest, FailsAtOnceWithOneLineNamingThePeerAndTheReason) {
  const ChildRefusal& refusal = GetParam();
  if (refusal.tlsServer) {
    const IssuedCredentials elsewhere =
        trusted->Issue("elsewhere", {"elsewhere.invalid"}, -3600, 86400);
    StartServer(TLSArguments(refusal.serverElsewhere ? elsewhere : serverIssued));
  } else {
    StartServer({});
  }
  MakeTree(false);
  IssuedCredentials made;
  const IssuedCredentials* credentials = refusal.child(*this, made);
  KNNodeSpec spec = kntest::RemoteChild("child", server.Port(), refusal.password);
  if (credentials != nullptr)
    AddCredentials(spec.GetSpecMessage(), KN_NAME_TLSCERT, KN_NAME_TLSKEY, KN_NAME_TLSCA,
                   *credentials, trusted->CertificatePath());
  ASSERT_EQ(kFailure, AddChild("", spec)) << server.Output();
  ASSERT_TRUE(server.WaitForOutput(refusal.serverSays)) << server.Output();
  const std::string text = server.Output();
  const size_t at = text.find(refusal.serverSays);
  const size_t lineStart = text.rfind('\n', at) + 1;
  const std::string line = text.substr(lineStart, text.find('\n', at) - lineStart);
  EXPECT_NE(std::string::npos, line.find("127.0.0.1")) << line;
  // Nothing of it stays: no node process lingers.
  EXPECT_TRUE(kntest::WaitForChildren(server.Pid(), 0)) << text;
}

const IssuedCredentials* None(TLSServerTest&, IssuedCredentials&) { return nullptr; }

INSTANTIATE_TEST_SUITE_P(
    Children, TLSChildRefusalTest,
    testing::Values(
        ChildRefusal{"PlainApplicationToTLSServer", true, false, None, kPassword,
                     "failed: the peer does not speak TLS"},
        ChildRefusal{"TLSApplicationToPlainServer", false, false,
                     [](TLSServerTest& t, IssuedCredentials&) {
                       return static_cast<TLSChildRefusalTest&>(t).App();
                     },
                     kPassword, "it speaks TLS, which this side does not"},
        ChildRefusal{"ApplicationFromAnUnknownCA", true, false,
                     [](TLSServerTest& t, IssuedCredentials& made) {
                       made = static_cast<TLSChildRefusalTest&>(t).Issue(
                           true, "stranger-app", testsupport::LocalNames(), -3600, 86400);
                       return const_cast<const IssuedCredentials*>(&made);
                     },
                     kPassword, "certificate was refused: unable to get local issuer certificate"},
        ChildRefusal{"ExpiredApplication", true, false,
                     [](TLSServerTest& t, IssuedCredentials& made) {
                       made = static_cast<TLSChildRefusalTest&>(t).Issue(
                           false, "expired-app", testsupport::LocalNames(), -7200, -3600);
                       return const_cast<const IssuedCredentials*>(&made);
                     },
                     kPassword, "certificate was refused: certificate has expired"},
        ChildRefusal{"ServerNamesAnotherHost", true, true,
                     [](TLSServerTest& t, IssuedCredentials&) {
                       return static_cast<TLSChildRefusalTest&>(t).App();
                     },
                     kPassword, "failed: the peer refused this side"},
        // The node process checks the application's certificate when it
        // calls back: one that does not name the host it dials is refused.
        ChildRefusal{"ApplicationNamesAnotherHost", true, false,
                     [](TLSServerTest& t, IssuedCredentials& made) {
                       made = static_cast<TLSChildRefusalTest&>(t).Issue(
                           false, "app-elsewhere", {"elsewhere.invalid"}, -3600, 86400);
                       return const_cast<const IssuedCredentials*>(&made);
                     },
                     kPassword, "certificate was refused: hostname mismatch"},
        ChildRefusal{"WrongPasswordOverTLS", true, false,
                     [](TLSServerTest& t, IssuedCredentials&) {
                       return static_cast<TLSChildRefusalTest&>(t).App();
                     },
                     "not-the-password", "refused the identity [child] from"}),
    [](const testing::TestParamInfo<ChildRefusal>& info) { return std::string(info.param.name); });

TEST_F(TLSServerTest, ARelayOnThePathToTheServerSeesNoPassword) {
  StartServer(TLSArguments(serverIssued));
  MakeTree(true);
  TestRelay relay(uint16(server.Port()));
  KNNodeSpec spec = kntest::RemoteChild("relayed", relay.Port(), kPassword);
  ASSERT_EQ(kSuccess, AddChild("", spec)) << server.Output();
  const std::string captured = relay.Captured();
  // The identity (with the password and the one-time call-back password)
  // and the server's notice went through it.
  EXPECT_GT(captured.size(), 1000u);
  EXPECT_EQ(std::string::npos, captured.find(kPassword));
  EXPECT_EQ(std::string::npos, captured.find("knCallback"));
  EXPECT_EQ(std::string::npos, captured.find("password"));
}

// --- The command line ------------------------------------------------------------

TEST_F(TLSServerTest, UnusableSettingsKeepTheServerFromStarting) {
  const std::string shared = directory + "/shared.key";
  {
    std::ifstream from(serverIssued.key);
    std::ofstream(shared) << from.rdbuf();
  }
  ASSERT_EQ(0, chmod(shared.c_str(), 0644));
  const IssuedCredentials other = stranger->Issue("other", testsupport::LocalNames());
  const std::string ca = "tls-ca=" + trusted->CertificatePath();
  const std::string cert = "tls-cert=" + serverIssued.certificate;
  const struct {
    std::vector<std::string> arguments;
    const char* says;
  } cases[] = {
      {{cert, "tls-key=" + shared, ca}, "may be used by others than its owner"},
      {{cert, "tls-key=" + other.key, ca}, "does not belong to certificate"},
      {{cert, ca}, "tls-cert, tls-key and tls-ca go together"},
      {{"tls-cert=" + directory + "/missing.pem", "tls-key=" + serverIssued.key, ca},
       "is no file this user can read"},
      // Checked whatever policy the server runs.
      {{"policy=test-policies/ServerTestPolicy", cert, "tls-key=" + shared, ca},
       "may be used by others than its owner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    kntest::ChildProgram program;
    std::vector<std::string> argv = {fs::absolute(kntest::kProgram).string(), "port=0",
                                     std::string("password=") + kPassword};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    ASSERT_TRUE(program.Start(argv));
    EXPECT_EQ(2, program.WaitForExit());
    EXPECT_NE(std::string::npos, program.Output().find(c.says)) << program.Output();
  }
}

}  // namespace
