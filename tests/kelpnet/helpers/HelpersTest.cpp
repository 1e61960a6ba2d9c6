// The first-program helpers against a real tree: add-on flavors found below
// the application's cache root (and a clear failure when the file is not
// there), children and components added to commands, a reply collector that
// waits for one operation and for what workers send up, a tree that ends
// every node it made, a loopback server whose node processes join the tree,
// and the server a command line names.
#include <KNChildServer.h>
#include <KNDefaultAccessPolicy.h>
#include <KNDistributableObject.h>
#include <KNFileSpec.h>
#include <KNFlavor.h>
#include <KNLoopbackServer.h>
#include <KNReplyCollector.h>
#include <KNRootNode.h>
#include <KNShipping.h>
#include <KNTree.h>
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
#include <vector>

#include "ThreadCensus.h"
#include "addon/HelperTestWorker.h"

namespace {

namespace fs = std::filesystem;

// Microseconds, so 30 seconds; the 100000 passed further down, where a wait is meant to run out,
// is a tenth of a second.
constexpr bigtime_t kPatience = 30000000;  // only keeps a broken test from hanging

// A fresh directory, removed at the end; the cache root is reset with it.
class TempDirectory {
 public:
  TempDirectory() {
    // mkdtemp overwrites the six X's in place and therefore needs a writable buffer. path stays
    // empty if it fails.
    std::string pattern = (fs::temp_directory_path() / "kelpnet-helpers-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempDirectory() {
    // Reset first, so the cache root does not go on naming a directory that is gone.
    KNSetCacheRoot("");
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  // The built add-on copied to add-ons/<flavor>/ below this directory.
  void HoldAddOn() const {
    // KNAddOnDirectory() has to be relative, since the / operator drops its left side when the
    // right side is absolute. As the source of the copy it is taken from the working directory, so
    // the tests depend on where they are run.
    const fs::path to = fs::path(path) / KNAddOnDirectory();
    fs::create_directories(to);
    fs::copy_file(fs::path(KNAddOnDirectory()) / "HelperTestWorker", to / "HelperTestWorker");
  }
  std::string path;
};

BMessage AddChild(const KNNodeSpec& child) {
  BMessage add(KN_COMMAND_ADDCOMPONENTS);
  // An empty path addresses the root alone, whose reply comes from "/". With no KN_NAME_TO, as in
  // the worker test further down, the root and its child both carry out the command, and each
  // would get the new node.
  add.AddString(KN_NAME_TO, "");
  EXPECT_EQ(KNAddChild(add, child), B_OK);
  return add;
}

// argv of a program run with `words` (argv[0] first).
class CommandLine {
 public:
  explicit CommandLine(std::vector<std::string> words) : fWords(std::move(words)) {
    // The pointers are taken from the member, after the words were moved into it, and a null
    // closes the list as in a real argv. argc() leaves that null out.
    for (std::string& word : fWords) fPointers.push_back(word.data());
    fPointers.push_back(nullptr);
  }
  int argc() const { return int(fWords.size()); }
  char** argv() { return fPointers.data(); }

 private:
  std::vector<std::string> fWords;
  // These point into fWords, so a copy of the object would still refer to the strings of the first
  // one.
  std::vector<char*> fPointers;
};

bool MapsHold(const std::string& text) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream all;
  all << maps.rdbuf();
  return all.str().find(text) != std::string::npos;
}

TEST(Shipping, AMissingAddOnFailsTheArchiveAndSaysWhereItLooked) {
  TempDirectory empty;
  // An empty path would set the same cache root as the reset does, and the test would look in the
  // wrong place.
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
  // A plain KNDistributableObject is neither worker nor sorter, so no field fits it. What is
  // printed is captured only to keep the test output quiet.
  EXPECT_EQ(KNAddComponent(command, KNDistributableObject()), B_BAD_VALUE);
  testing::internal::GetCapturedStdout();
}

TEST(Shipping, AChildAddedToACommandIsTheSpecGiven) {
  BMessage login;
  login.AddString("password", "pw");
  const KNNodeSpec far("far", "far.example", 1234, login);
  BMessage command(KN_COMMAND_ADDCOMPONENTS);
  ASSERT_EQ(KNAddChild(command, KNNodeSpec("near")), B_OK);
  ASSERT_EQ(KNAddChild(command, far), B_OK);
  KNNodeSpec found;
  // The index follows the order of the KNAddChild calls. found is used again for the second spec,
  // so unflattening has to replace its name, host, port and login.
  ASSERT_EQ(command.FindFlat(KN_NAME_CHILDREN, 0, &found), B_OK);
  EXPECT_STREQ(found.GetNodeName(), "near");
  ASSERT_EQ(command.FindFlat(KN_NAME_CHILDREN, 1, &found), B_OK);
  EXPECT_EQ(found, far);
}

TEST(ReplyCollector, GathersEachOperationsRepliesUntilItsCompletion) {
  KNTree tree;
  ASSERT_TRUE(tree.IsRunning());
  const KNReplyCollector::Outcome added = tree.Run(AddChild(KNNodeSpec("kid")), kPatience);
  EXPECT_TRUE(added.Succeeded());
  ASSERT_EQ(added.successes.size(), 1u);
  EXPECT_STREQ(added.successes[0].FindString(KN_NAME_FROM), "/");

  // A name that no node may have fails, and the operation still completes.
  const KNReplyCollector::Outcome refused = tree.Run(AddChild(KNNodeSpec("a/b")), kPatience);
  // completed says that the operation ran to its end, Succeeded() that it also went without
  // failure; here the first holds without the second. The name is refused because "/" separates
  // the names in a node path, as in "/kid".
  EXPECT_TRUE(refused.completed);
  EXPECT_FALSE(refused.Succeeded());
  EXPECT_EQ(refused.failures.size(), 1u);
  EXPECT_TRUE(refused.successes.empty());
}

TEST(ReplyCollector, AnOperationThatNeverRanDoesNotComplete) {
  KNReplyCollector collector;
  BMessage command(KN_COMMAND_ADDCOMPONENTS);
  // Track puts the completion message into the command under KN_NAME_WHENDONE and returns the
  // number to wait for. The command is never sent, so nothing can complete it.
  const int32 operation = collector.Track(command);
  EXPECT_TRUE(command.HasMessage(KN_NAME_WHENDONE));
  const KNReplyCollector::Outcome outcome = collector.Wait(operation, 100000);
  EXPECT_FALSE(outcome.completed);
  EXPECT_FALSE(outcome.Succeeded());
  // Forgotten once waited for.
  EXPECT_FALSE(collector.Wait(operation, 0).completed);
}

TEST(ReplyCollector, NextMessagesTakesAsManyAsAskedForInTheirOrderOrWhatCame) {
  KNReplyCollector collector;
  const BMessenger inbox = collector.Target();
  for (int32 i = 0; i < 3; i++) {
    BMessage message(B_MAKE_TYPE_CODE('t', 'e', 's', 't'));
    message.AddInt32("i", i);
    ASSERT_EQ(inbox.SendMessage(&message), B_OK);
  }
  // A completion sent after them: once it is taken, all three are in.
  BMessage command(KN_COMMAND_ADDCOMPONENTS);
  // The completion message that Track stored in the command is taken out and sent by hand, so no
  // tree is needed.
  const int32 operation = collector.Track(command);
  BMessage done;
  ASSERT_EQ(command.FindMessage(KN_NAME_WHENDONE, &done), B_OK);
  ASSERT_EQ(inbox.SendMessage(&done), B_OK);
  ASSERT_TRUE(collector.Wait(operation, kPatience).completed);

  const std::vector<BMessage> first = collector.NextMessages(2, kPatience);
  ASSERT_EQ(first.size(), 2u);
  int32 i = -1;
  EXPECT_TRUE(first[0].FindInt32("i", &i) == B_OK && i == 0);
  EXPECT_TRUE(first[1].FindInt32("i", &i) == B_OK && i == 1);
  // No more come: the one left, once the time is up.
  const std::vector<BMessage> rest = collector.NextMessages(5, 100000);
  // Five are asked for and one is left, so the call gives back that one after a tenth of a second
  // instead of waiting on or returning nothing.
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_TRUE(rest[0].FindInt32("i", &i) == B_OK && i == 2);
  EXPECT_TRUE(collector.NextMessages(1, 0).empty());
}

TEST(ReplyCollector, AWorkerFromTheCacheRootAnswersIntoTheInbox) {
  TempDirectory root;
  root.HoldAddOn();
  KNSetCacheRoot(root.path.c_str());
  // The tree is declared after the directory, so it is destroyed before the add-on's file goes
  // away.
  KNTree tree;
  ASSERT_TRUE(tree.IsRunning());
  ASSERT_TRUE(tree.Run(AddChild(KNNodeSpec("kid")), kPatience).Succeeded());
  BMessage ship(KN_COMMAND_ADDCOMPONENTS);
  ASSERT_EQ(KNAddComponent(ship, HelperTestWorker()), B_OK);
  const KNReplyCollector::Outcome shipped = tree.Run(ship, kPatience);
  EXPECT_TRUE(shipped.Succeeded());
  EXPECT_EQ(shipped.successes.size(), 2u);  // the root and its child
  // The code came from the cache root, not from the working directory.
  EXPECT_TRUE(MapsHold(root.path + "/add-ons/x86/HelperTestWorker"));

  BMessage ping(kHelperPing);
  ping.AddString(KN_NAME_TO, "/");
  ping.AddString(KN_NAME_TO, "kid");
  ASSERT_EQ(tree.Send(ping), B_OK);
  const std::vector<BMessage> pongs = tree.Collector().NextMessages(2, kPatience);
  // The two answers come from different nodes in no fixed order. A multiset ignores the order but
  // still shows a node that answered twice, where a set would hide it.
  std::multiset<std::string> from;
  for (const BMessage& pong : pongs) {
    EXPECT_EQ(pong.what, kHelperPong);
    from.insert(pong.FindString(KN_NAME_FROM));
  }
  EXPECT_EQ(from, (std::multiset<std::string>{"/", "/kid"}));
}

TEST(ReplyCollector, AComponentOnNoNodeSendsNothingUp) {
  EXPECT_EQ(KNSendToApplication(HelperTestWorker(), BMessage(kHelperPong)), B_BAD_VALUE);
}

TEST(Tree, EndsEveryNodeItMadeAndTheThreadsWithThem) {
  const testsupport::ThreadCensus census;
  // Declared outside the block so that it outlives the tree and can be asked afterwards whether
  // its target is gone.
  BMessenger root;
  {
    KNTree tree;
    ASSERT_TRUE(tree.IsRunning());
    root = tree.Root();
    ASSERT_TRUE(tree.Run(AddChild(KNNodeSpec("kid")), kPatience).Succeeded());
    EXPECT_GE(census.Count(), 3);  // the collector's, the root's and the child's
  }
  EXPECT_FALSE(root.IsValid());
  EXPECT_TRUE(census.WaitForAtMost(testsupport::kRuntimeThreads));
}

TEST(Tree, ARootThatCannotBeMadeTakesNoWork) {
  BMessage archive;
  archive.AddString("tls-cert", "/nonexistent/cert.pem");  // without its key and CA: unusable
  testing::internal::CaptureStdout();
  KNTree tree(new KNDefaultAccessPolicy(&archive));
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(tree.IsRunning());
  EXPECT_FALSE(tree.Root().IsValid());
  // Send and Run have to come back with a failure rather than wait for a root that does not exist.
  EXPECT_NE(tree.Send(BMessage(KN_COMMAND_QUIT)), B_OK);
  EXPECT_FALSE(tree.Run(AddChild(KNNodeSpec("kid")), kPatience).completed);
}

TEST(Arguments, TheLastWordThatNamesItGivesTheValue) {
  // The last match wins, and the value starts after the first "=", so password=a=b gives a=b. A
  // longer name such as hostile, or a word without "=", does not count. Each case needs at least
  // two words, because words[1] labels a failure.
  const struct {
    std::vector<std::string> words;
    const char* name;
    const char* value;  // null: not found
  } cases[] = {
      {{"prog", "host=a", "port=1", "host=b"}, "host", "b"},
      {{"host=a", "port=1"}, "host", nullptr},  // the program's own name is no argument
      {{"prog", "hostile=a", "host"}, "host", nullptr},
      {{"prog", "password=a=b"}, "password", "a=b"},
      {{"prog", "file="}, "file", ""},
  };
  for (const auto& c : cases) {
    CommandLine line(c.words);
    const char* value = KNFindArgument(line.argc(), line.argv(), c.name);
    if (c.value == nullptr)
      EXPECT_EQ(value, nullptr) << c.words[1];
    else
      EXPECT_STREQ(value, c.value) << c.words[1];
  }
}

TEST(ChildServer, AServerTheCommandLineNamesIsTakenAsItSays) {
  // 0 and 65536 lie just outside the valid ports 1 to 65535. No port at all means 2958, but an
  // empty one is an error, and so is an empty host, which must not fall back to a server of its
  // own.
  const struct {
    std::vector<std::string> words;
    status_t status;
    const char* host = nullptr;
    int port = 0;
    const char* password = nullptr;  // null: none in the node spec message
  } cases[] = {
      {{"prog", "host=far.example", "port=1234", "password=pw"}, B_OK, "far.example", 1234, "pw"},
      {{"prog", "host=far.example"}, B_OK, "far.example", 2958, nullptr},
      {{"prog", "host=far", "port=0"}, B_BAD_VALUE},
      {{"prog", "host=far", "port=65536"}, B_BAD_VALUE},
      {{"prog", "host=far", "port=12x"}, B_BAD_VALUE},
      {{"prog", "host=far", "port="}, B_BAD_VALUE},
      {{"prog", "host=", "port=1"}, B_BAD_VALUE},
  };
  for (const auto& c : cases) {
    const std::string named = c.words[1] + " " + (c.words.size() > 2 ? c.words[2] : "");
    CommandLine line(c.words);
    KNChildServer server;
    testing::internal::CaptureStdout();
    const status_t status = server.Start(line.argc(), line.argv());
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, c.status) << named;
    EXPECT_FALSE(server.IsOwn()) << named;
    if (status != B_OK) {
      EXPECT_NE(printed.find("KNChildServer:  ERROR"), std::string::npos) << named;
      continue;
    }
    KNNodeSpec child = server.ChildSpec("n0");
    EXPECT_STREQ(child.GetNodeName(), "n0");
    EXPECT_STREQ(child.GetHostName(), c.host) << named;
    EXPECT_EQ(int(child.GetPortNumber()), c.port) << named;
    const char* password = child.GetSpecMessage().FindString("password");
    if (c.password == nullptr)
      EXPECT_EQ(password, nullptr) << named;
    else
      EXPECT_STREQ(password, c.password) << named;
  }
}

TEST(ChildServer, WithoutAHostItStartsAServerOfItsOwnThatChildrenJoin) {
  CommandLine line({"prog", "file=text"});
  // Declared before the tree, so the tree and its child node end while the server is still there.
  KNChildServer server;
  ASSERT_EQ(server.Start(line.argc(), line.argv()), B_OK);
  EXPECT_TRUE(server.IsOwn());
  EXPECT_EQ(server.Host(), "127.0.0.1");
  EXPECT_GT(server.Port(), 0);
  KNTree tree;
  ASSERT_TRUE(tree.IsRunning());
  const KNReplyCollector::Outcome added = tree.Run(AddChild(server.ChildSpec("far")), kPatience);
  EXPECT_TRUE(added.Succeeded());
  EXPECT_EQ(added.successes.size(), 1u);
  // One server per object.
  EXPECT_EQ(server.Start(line.argc(), line.argv()), B_ERROR);
}

TEST(LoopbackServer, ItsNodeProcessesJoinTheTreeWithItsPasswordOnly) {
  std::string output;
  // output is captured by reference and written from the callback, so it is declared before the
  // server and outlives it.
  KNLoopbackServer server([&output](const std::string& line) { output += line + "\n"; });
  ASSERT_EQ(server.Start(), B_OK);
  EXPECT_GT(server.Port(), 0);
  const std::string directory = server.Directory();
  EXPECT_TRUE(fs::is_directory(directory));
  {
    KNTree tree;
    ASSERT_TRUE(tree.IsRunning());
    EXPECT_TRUE(tree.Run(AddChild(server.ChildSpec("far")), kPatience).Succeeded());
    // The right host and port with a wrong password: the operation still completes, with one
    // failure, so a refused login does not leave the caller waiting.
    BMessage wrong;
    wrong.AddString("password", "not-the-password");
    const KNReplyCollector::Outcome refused =
        tree.Run(AddChild(KNNodeSpec("wrong", "127.0.0.1", server.Port(), wrong)), kPatience);
    EXPECT_TRUE(refused.completed);
    EXPECT_EQ(refused.failures.size(), 1u);
  }
  server.Stop();
  EXPECT_FALSE(fs::exists(directory));  // its own: removed
  // The output is searched after Stop() so that lines printed while shutting down are included.
  EXPECT_EQ(output.find(server.Password()), std::string::npos);
}

TEST(LoopbackServer, AGivenDirectoryIsWhereItRunsAndIsKept) {
  TempDirectory given;
  KNLoopbackServer server;
  ASSERT_EQ(server.Start(given.path), B_OK);
  EXPECT_EQ(server.Directory(), given.path);
  server.Stop();
  EXPECT_TRUE(fs::is_directory(given.path));
  // After Stop() the port is -1, so a stopped server cannot be taken for one that listens.
  EXPECT_EQ(server.Port(), -1);
}

}  // namespace
