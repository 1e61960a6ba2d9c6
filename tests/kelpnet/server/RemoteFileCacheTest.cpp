// Code that travels to node processes: a worker shipped to a remote node
// whose server runs in a directory without the worker's add-on is fetched
// from the root (in the build directory), stored there with its bytes,
// attributes and time, loaded and run. Each server runs in a scratch
// directory of its own, so each node process has a cache of its own.
#include <KelpnetDefs.h>
#include <Node.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ServerTestProtocol.h"
#include "ServerTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace kntest;

// The attribute the test gives the built add-on (an attribute leaves the
// file's bytes and time alone), so that it can look for it in the copies.
constexpr char kAttribute[] = "kntest:origin";
constexpr char kAttributeValue[] = "built in the build directory";

std::string Contents(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

time_t ModificationTime(const fs::path& path) {
  BNode node(path.c_str());
  time_t time = -1;
  if (node.InitCheck() != B_OK || node.GetModificationTime(&time) != B_OK) return -1;
  return time;
}

std::string Attribute(const fs::path& path) {
  BNode node(path.c_str());
  char value[128] = {};
  const ssize_t read = node.ReadAttr(kAttribute, B_STRING_TYPE, 0, value, sizeof value - 1);
  return read >= 0 ? std::string(value, static_cast<size_t>(read))
                   : "<" + std::to_string(read) + ">";
}

// A directory below the build directory, gone with the object.
struct Scratch {
  explicit Scratch(const std::string& name)
      : path(fs::absolute(name + "-" + std::to_string(getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  const fs::path path;
};

class RemoteFileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BNode addOn(servertest::kWorkerAddOn);
    ASSERT_EQ(addOn.InitCheck(), B_OK);
    ASSERT_EQ(addOn.WriteAttr(kAttribute, B_STRING_TYPE, 0, kAttributeValue,
                              std::strlen(kAttributeValue)),
              static_cast<ssize_t>(std::strlen(kAttributeValue)));
    original = Contents(servertest::kWorkerAddOn);
    originalTime = ModificationTime(servertest::kWorkerAddOn);
    ASSERT_FALSE(original.empty());
    ASSERT_GT(originalTime, 0);
    ASSERT_TRUE(nearServer.Launch({}, nearDirectory.path.string())) << nearServer.Output();
  }

  // Adds the remote child "child" of the root, on the near server.
  void AddChild() {
    BMessage add = AddCommand("");
    const KNNodeSpec child = RemoteChild("child", nearServer.Port());
    add.AddFlat(KN_NAME_CHILDREN, &child);
    tree.Send(add);
    ASSERT_EQ(tree.App().WaitFor(WithString(kSuccess, KN_NAME_FROM, "/"), 1).size(), 1u);
  }

  // Ships a worker named `name` to the node at `path` (which has answered
  // no command yet) and waits for its success.
  void ShipWorker(const char* path, const char* name) {
    BMessage add = AddCommand(path);
    BMessage worker = WorkerArchive(name);
    add.AddMessage(KN_NAME_WORKERS, &worker);
    tree.Send(add);
    const std::string from = std::string("/") + path;
    const std::vector<BMessage> replies = tree.App().WaitFor(
        [&from](const BMessage& reply) {
          const char* sender = reply.FindString(KN_NAME_FROM);
          return (reply.what == kSuccess || reply.what == kFailure) && sender != nullptr &&
                 from == sender;
        },
        1);
    ASSERT_EQ(replies.size(), 1u) << nearServer.Output();
    ASSERT_EQ(replies[0].what, kSuccess) << nearServer.Output();
  }

  int32 PingFrom(const char* path, int32 seq) { return kntest::PingFrom(tree, path, seq); }

  // The copy of the add-on in `directory` is the original's bytes, attribute
  // and time.
  void ExpectStoredCopy(const fs::path& directory) {
    const fs::path copy = directory / servertest::kWorkerAddOn;
    ASSERT_TRUE(fs::is_regular_file(copy)) << copy;
    EXPECT_TRUE(Contents(copy) == original) << "the stored bytes differ from the original";
    EXPECT_EQ(ModificationTime(copy), originalTime);
    EXPECT_EQ(Attribute(copy), kAttributeValue);
    // Nothing half-written is left beside it.
    size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(copy.parent_path())) {
      (void)entry;
      entries++;
    }
    EXPECT_EQ(entries, 1u);
  }

  // Declared first, so that they go last, after the node processes.
  Scratch nearDirectory{"remote-cache-near"};
  Scratch farDirectory{"remote-cache-far"};
  std::string original;
  time_t originalTime = -1;
  ServerProcess nearServer;
  ServerProcess farServer;
  TestTree tree;
};

TEST_F(RemoteFileCacheTest, AWorkerWhoseAddOnTheNodeProcessLacksIsFetchedStoredAndRun) {
  ASSERT_FALSE(fs::exists(nearDirectory.path / servertest::kWorkerAddOn));
  AddChild();
  ShipWorker("child", "w-child");
  const std::vector<ProcessInfo> nodes = ChildrenOf(nearServer.Pid());
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(PingFrom("child", 1), nodes[0].pid);
  ExpectStoredCopy(nearDirectory.path);
}

TEST_F(RemoteFileCacheTest, AStaleCopyOfTheSameSizeIsReplacedBeforeTheWorkerLoads) {
  // Bytes that do not load, of the right size but another time: if the node
  // took them for current, the worker would fail.
  const fs::path stale = nearDirectory.path / servertest::kWorkerAddOn;
  fs::create_directories(stale.parent_path());
  std::ofstream(stale, std::ios::binary) << std::string(original.size(), '\0');
  {
    BNode node(stale.c_str());
    ASSERT_EQ(node.SetModificationTime(originalTime - 3600), B_OK);
  }
  AddChild();
  ShipWorker("child", "w-child");
  const std::vector<ProcessInfo> nodes = ChildrenOf(nearServer.Pid());
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(PingFrom("child", 2), nodes[0].pid);
  ExpectStoredCopy(nearDirectory.path);
}

TEST_F(RemoteFileCacheTest, AWorkerForARemoteGrandchildIsCachedByTheChildOnTheWay) {
  ASSERT_TRUE(farServer.Launch({}, farDirectory.path.string())) << farServer.Output();
  AddChild();
  BMessage add = AddCommand("child");
  const KNNodeSpec grand = RemoteChild("grand", farServer.Port());
  add.AddFlat(KN_NAME_CHILDREN, &grand);
  tree.Send(add);
  ASSERT_EQ(tree.App().WaitFor(WithString(kSuccess, KN_NAME_FROM, "/child"), 1).size(), 1u)
      << nearServer.Output() << farServer.Output();

  // Only the grandchild gets the worker; the child passes the add-on on.
  ShipWorker("child/grand", "w-grand");
  const std::vector<ProcessInfo> farNodes = ChildrenOf(farServer.Pid());
  ASSERT_EQ(farNodes.size(), 1u);
  EXPECT_EQ(PingFrom("child/grand", 3), farNodes[0].pid);
  ExpectStoredCopy(farDirectory.path);
  ExpectStoredCopy(nearDirectory.path);
}

}  // namespace
