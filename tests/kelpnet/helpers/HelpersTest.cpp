// The first-program helpers against a real tree: add-on flavors found below
// the application's cache root (and a clear failure when the file is not
// there), components added to commands, a reply collector that waits for
// one operation, and a loopback server whose node processes join the tree.
#include <KNDistributableObject.h>
#include <KNFileSpec.h>
#include <KNFlavor.h>
#include <KNLoopbackServer.h>
#include <KNReplyCollector.h>
#include <KNRootNode.h>
#include <KNShipping.h>
#include <KNWildPathSorter.h>
#include <KelpnetDefs.h>
#include <OS.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "addon/HelperTestWorker.h"

namespace {

namespace fs = std::filesystem;

constexpr bigtime_t kPatience = 30000000;  // only keeps a broken test from hanging

// A fresh directory, removed at the end; the cache root is reset with it.
class TempDirectory {
 public:
  TempDirectory() {
    std::string pattern = (fs::temp_directory_path() / "kelpnet-helpers-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempDirectory() {
    KNSetCacheRoot("");
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  // The built add-on copied to add-ons/<flavor>/ below this directory.
  void HoldAddOn() const {
    const fs::path to = fs::path(path) / KNAddOnDirectory();
    fs::create_directories(to);
    fs::copy_file(fs::path(KNAddOnDirectory()) / "HelperTestWorker", to / "HelperTestWorker");
  }
  std::string path;
};

// A root node whose parent is a reply collector.
class Tree {
 public:
  Tree() : root(KNCreateRootNode(collector.Target())) {
    if (root != nullptr) {
      thread = root->Run();
      messenger = BMessenger(root);
    }
  }
  ~Tree() {
    if (root == nullptr) return;
    BMessage quit(KN_COMMAND_QUIT);
    messenger.SendMessage(&quit);
    status_t ignored;
    wait_for_thread(thread, &ignored);
  }
  KNReplyCollector::Outcome Run(const BMessage& command) {
    return collector.Run(messenger, command, kPatience);
  }

  KNReplyCollector collector;
  BLooper* root;
  thread_id thread = -1;
  BMessenger messenger;
};

BMessage AddChild(const KNNodeSpec& child) {
  BMessage add(KN_COMMAND_ADDCOMPONENTS);
  add.AddString(KN_NAME_TO, "");
  add.AddFlat(KN_NAME_CHILDREN, &child);
  return add;
}

bool MapsHold(const std::string& text) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream all;
  all << maps.rdbuf();
  return all.str().find(text) != std::string::npos;
}

TEST(Shipping, AMissingAddOnFailsTheArchiveAndSaysWhereItLooked) {
  TempDirectory empty;
  ASSERT_FALSE(empty.path.empty());
  KNSetCacheRoot(empty.path.c_str());
  BMessage command(KN_COMMAND_ADDCOMPONENTS);
  testing::internal::CaptureStdout();
  EXPECT_EQ(KNAddComponent(command, HelperTestWorker()), B_ENTRY_NOT_FOUND);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("[" + empty.path + "/add-ons/x86/HelperTestWorker] not found"),
            std::string::npos)
      << printed;
  EXPECT_FALSE(command.HasMessage(KN_NAME_WORKERS));
}

TEST(Shipping, TheFlavorIsStudiedBelowTheCacheRootAndKeepsItsRelativeName) {
  TempDirectory root;
  root.HoldAddOn();
  KNSetCacheRoot(root.path.c_str());
  BMessage command(KN_COMMAND_ADDCOMPONENTS);
  ASSERT_EQ(KNAddComponent(command, HelperTestWorker()), B_OK);
  BMessage archive;
  ASSERT_EQ(command.FindMessage(KN_NAME_WORKERS, &archive), B_OK);
  KNFileSpec spec;
  ASSERT_EQ(archive.FindFlat(KN_NAME_ADDONSPEC, &spec), B_OK);
  ASSERT_EQ(spec.CountFlavors(), 1);
  KNFlavor flavor;
  ASSERT_EQ(spec.GetFlavorAt(0, flavor), B_OK);
  EXPECT_STREQ(flavor.GetSuggestedName(), "add-ons/x86/HelperTestWorker");
  EXPECT_TRUE(flavor.IsAddOn());
  EXPECT_EQ(flavor.GetSize(),
            int64(fs::file_size(fs::path(root.path) / "add-ons/x86/HelperTestWorker")));
}

TEST(Shipping, ComponentsGoWhereTheirKindBelongs) {
  BMessage command(KN_COMMAND_ADDCOMPONENTS);
  EXPECT_EQ(KNAddComponent(command, KNWildPathSorter()), B_OK);
  EXPECT_TRUE(command.HasMessage(KN_NAME_SORTERS));
  EXPECT_FALSE(command.HasMessage(KN_NAME_WORKERS));
  testing::internal::CaptureStdout();
  EXPECT_EQ(KNAddComponent(command, KNDistributableObject()), B_BAD_VALUE);
  testing::internal::GetCapturedStdout();
}

TEST(ReplyCollector, GathersEachOperationsRepliesUntilItsCompletion) {
  Tree tree;
  ASSERT_NE(tree.root, nullptr);
  const KNReplyCollector::Outcome added = tree.Run(AddChild(KNNodeSpec("kid")));
  EXPECT_TRUE(added.Succeeded());
  ASSERT_EQ(added.successes.size(), 1u);
  EXPECT_STREQ(added.successes[0].FindString(KN_NAME_FROM), "/");

  // A name that no node may have fails, and the operation still completes.
  const KNReplyCollector::Outcome refused = tree.Run(AddChild(KNNodeSpec("a/b")));
  EXPECT_TRUE(refused.completed);
  EXPECT_FALSE(refused.Succeeded());
  EXPECT_EQ(refused.failures.size(), 1u);
  EXPECT_TRUE(refused.successes.empty());
}

TEST(ReplyCollector, AnOperationThatNeverRanDoesNotComplete) {
  KNReplyCollector collector;
  BMessage command(KN_COMMAND_ADDCOMPONENTS);
  const int32 operation = collector.Track(command);
  EXPECT_TRUE(command.HasMessage(KN_NAME_WHENDONE));
  const KNReplyCollector::Outcome outcome = collector.Wait(operation, 100000);
  EXPECT_FALSE(outcome.completed);
  EXPECT_FALSE(outcome.Succeeded());
  // Forgotten once waited for.
  EXPECT_FALSE(collector.Wait(operation, 0).completed);
}

TEST(ReplyCollector, AWorkerFromTheCacheRootAnswersIntoTheInbox) {
  TempDirectory root;
  root.HoldAddOn();
  KNSetCacheRoot(root.path.c_str());
  Tree tree;
  ASSERT_NE(tree.root, nullptr);
  ASSERT_TRUE(tree.Run(AddChild(KNNodeSpec("kid"))).Succeeded());
  BMessage ship(KN_COMMAND_ADDCOMPONENTS);
  ASSERT_EQ(KNAddComponent(ship, HelperTestWorker()), B_OK);
  const KNReplyCollector::Outcome shipped = tree.Run(ship);
  EXPECT_TRUE(shipped.Succeeded());
  EXPECT_EQ(shipped.successes.size(), 2u);  // the root and its child
  // The code came from the cache root, not from the working directory.
  EXPECT_TRUE(MapsHold(root.path + "/add-ons/x86/HelperTestWorker"));

  BMessage ping(kHelperPing);
  ping.AddString(KN_NAME_TO, "/");
  ping.AddString(KN_NAME_TO, "kid");
  tree.messenger.SendMessage(&ping);
  std::multiset<std::string> from;
  for (int i = 0; i < 2; i++) {
    BMessage pong;
    ASSERT_TRUE(tree.collector.NextMessage(&pong, kPatience));
    EXPECT_EQ(pong.what, kHelperPong);
    from.insert(pong.FindString(KN_NAME_PATH));
  }
  EXPECT_EQ(from, (std::multiset<std::string>{"/", "/kid"}));
}

TEST(LoopbackServer, ItsNodeProcessesJoinTheTreeWithItsPasswordOnly) {
  std::string output;
  KNLoopbackServer server([&output](const std::string& line) { output += line + "\n"; });
  ASSERT_EQ(server.Start(), B_OK);
  EXPECT_GT(server.Port(), 0);
  const std::string directory = server.Directory();
  EXPECT_TRUE(fs::is_directory(directory));
  {
    Tree tree;
    ASSERT_NE(tree.root, nullptr);
    EXPECT_TRUE(tree.Run(AddChild(server.ChildSpec("far"))).Succeeded());
    BMessage wrong;
    wrong.AddString("password", "not-the-password");
    const KNReplyCollector::Outcome refused =
        tree.Run(AddChild(KNNodeSpec("wrong", "127.0.0.1", server.Port(), wrong)));
    EXPECT_TRUE(refused.completed);
    EXPECT_EQ(refused.failures.size(), 1u);
  }
  server.Stop();
  EXPECT_FALSE(fs::exists(directory));  // its own: removed
  EXPECT_EQ(output.find(server.Password()), std::string::npos);
}

TEST(LoopbackServer, AGivenDirectoryIsWhereItRunsAndIsKept) {
  TempDirectory given;
  KNLoopbackServer server;
  ASSERT_EQ(server.Start(given.path), B_OK);
  EXPECT_EQ(server.Directory(), given.path);
  server.Stop();
  EXPECT_TRUE(fs::is_directory(given.path));
  EXPECT_EQ(server.Port(), -1);
}

}  // namespace
