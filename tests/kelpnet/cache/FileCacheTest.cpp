// The file cache protocol on trees of local nodes. Each node keeps its files
// below its own cache root ("knCacheRoot" in its spec), so that a node in
// this process can lack a file that its parent has; the root keeps its
// files in the working directory, where the build put the test add-on.
#include <KNFileSpec.h>
#include <KNFlavor.h>
#include <KNNodeSpec.h>
#include <KNRootNode.h>
#include <KelpnetDefs.h>
#include <Message.h>
#include <gtest/gtest.h>
#include <knNodeMessageStream.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "FileTestSupport.h"
#include "NodeTestSupport.h"

namespace nodetest {
namespace {

namespace fs = std::filesystem;

// What the policies of one tree were asked about files, and what they refuse.
struct FileLedger {
  std::mutex mutex;
  std::map<std::string, int> reads;   // guarded by mutex
  std::map<std::string, int> writes;  // guarded by mutex
  std::set<std::string> refuseRead;   // guarded by mutex
  std::set<std::string> refuseWrite;  // guarded by mutex
  std::atomic<bool> allowChildCommands{false};

  int Reads(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    return reads[path];
  }
  int Writes(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    return writes[path];
  }
  int AllReads() {
    std::lock_guard<std::mutex> lock(mutex);
    int total = 0;
    for (const auto& entry : reads) total += entry.second;
    return total;
  }
  int AllWrites() {
    std::lock_guard<std::mutex> lock(mutex);
    int total = 0;
    for (const auto& entry : writes) total += entry.second;
    return total;
  }
};

class FilePolicy : public TestPolicy {
 public:
  FilePolicy(std::shared_ptr<NodeCensus> census, std::shared_ptr<FileLedger> ledger)
      : TestPolicy(census), fCensus(std::move(census)), fLedger(std::move(ledger)) {}

  bool OkayToReadFile(const char* path) override {
    std::lock_guard<std::mutex> lock(fLedger->mutex);
    fLedger->reads[path]++;
    return fLedger->refuseRead.count(path) == 0;
  }
  bool OkayToWriteFile(const char* path) override {
    std::lock_guard<std::mutex> lock(fLedger->mutex);
    fLedger->writes[path]++;
    return fLedger->refuseWrite.count(path) == 0;
  }
  bool OkayToAcceptCommandFromChild(const BMessage&) override {
    return fLedger->allowChildCommands.load();
  }
  KNAccessPolicy* MakeNodePolicy() override { return new FilePolicy(fCensus, fLedger); }

 private:
  const std::shared_ptr<NodeCensus> fCensus;
  const std::shared_ptr<FileLedger> fLedger;
};

class FileCacheTest : public NodeTreeTest {
 protected:
  void SetUp() override {
    scratch =
        std::string("filecache-") + testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    app = new AppLooper(log);
    ASSERT_GT(app->Run(), 0);
    rootID = GetNextConnectionID() + 1;
    root = KNCreateRootNode(BMessenger(app), new FilePolicy(census, ledger));
    ASSERT_NE(nullptr, root);
    rootMessenger = BMessenger(root);
    ASSERT_GT(root->Run(), 0);
  }

  void TearDown() override {
    NodeTreeTest::TearDown();
    fs::remove_all(scratch);
  }

  // The cache root of the node whose name is `name`.
  std::string RootOf(const std::string& name) const { return scratch + "/" + name; }
  // Where the node keeping its files below `cacheRoot` has `file`.
  static std::string Cached(const std::string& cacheRoot, const std::string& file) {
    return cacheRoot + "/" + file;
  }

  // Adds a local child `name` below `parent` ("" is the root) that keeps its
  // files below `cacheRoot`.
  void AddChild(const char* parent, const char* name, const std::string& cacheRoot) {
    BMessage specMessage;
    specMessage.AddString(KN_NAME_CACHEROOT, cacheRoot.c_str());
    KNNodeSpec spec(name, specMessage);
    BMessage add = Addressed(KN_COMMAND_ADDCOMPONENTS, {parent});
    add.AddFlat(KN_NAME_CHILDREN, &spec);
    SendAndWait(add);
  }

  // Ships workers of the given names to `path`, waits until the command has
  // completed everywhere and returns the names its success replies carry,
  // in arrival order.
  std::vector<std::string> ShipWorkers(const char* path, std::initializer_list<const char*> names,
                                       const BMessage* archiveTemplate = nullptr) {
    BMessage add = Command(KN_COMMAND_ADDCOMPONENTS, path, "ship");
    for (const char* name : names) {
      BMessage archive = archiveTemplate != nullptr ? *archiveTemplate
                                                    : ComponentArchive("NodeTestWorker", name, app);
      archive.RemoveName(kName);
      archive.AddString(kName, name);
      add.AddMessage(KN_NAME_WORKERS, &archive);
    }
    SendAndWait(add);
    std::vector<std::string> made;
    for (const BMessage& reply : TakeReplies(kSuccess, "ship")) {
      const char* regarding = reply.FindString(KN_NAME_REGARDING);
      made.push_back(regarding != nullptr ? regarding : "?");
      workerCount++;
    }
    return made;
  }

  // Asks `path` to cache `spec`; true for a success reply, false for a
  // failure, after the command completed.
  bool CacheAt(const char* path, const KNFileSpec& spec, KNFileSpec* regarding = nullptr) {
    BMessage add = Command(KN_COMMAND_ADDCOMPONENTS, path, "cache");
    add.AddFlat(KN_NAME_FILES, &spec);
    SendAndWait(add);
    std::vector<BMessage> successes = TakeReplies(kSuccess, "cache");
    std::vector<BMessage> failures = TakeReplies(kFailure, "cache");
    EXPECT_EQ(1u, successes.size() + failures.size()) << "one answer per file";
    const std::vector<BMessage>& answer = successes.empty() ? failures : successes;
    if (regarding != nullptr && !answer.empty()) {
      EXPECT_EQ(B_OK, answer.front().FindFlat(KN_NAME_REGARDING, regarding));
    }
    return !successes.empty();
  }

  // The workers at `path` that a user message reaches.
  std::set<std::string> Reached(const char* path) {
    static int32 serial = 1000;
    BMessage ping = Addressed(kUser, {path});
    ping.AddInt32(kSerial, ++serial);
    SendAndWait(ping);
    Flush();
    return DeliveredTo(serial);
  }

  // Has the worker "w" of node `from` send each message into the tree, and
  // waits until each is done everywhere it went.
  void SendFromBelow(const char* from, const std::vector<BMessage>& messages) {
    for (BMessage message : messages) {
      BMessage done = UpToTheApp(kDone, "from-below");
      message.AddMessage(KN_NAME_WHENDONE, &done);
      PostFromNode(from, "w", message);
    }
    log.WaitFor(Labelled(kDone, "from-below"), messages.size());
    log.Take(Labelled(kDone, "from-below"));
  }

  // A file message for `name` as a parent would answer, addressed to `to`.
  static BMessage FileAnswer(const char* to, const std::string& name, const std::string& contents) {
    BMessage answer = Addressed(KN_INTERNAL_HEREISFILE, {to});
    KNFileSpec spec;
    spec.AddFlavor(KNFlavor(name.c_str(), KN_ARCHITECTURE_X86, contents.size(), 1234, false));
    answer.AddFlat(KN_NAME_FILESPEC, &spec);
    BMessage file = FileTransferTest::FileMessage(&contents, {});
    answer.AddMessage(KN_NAME_FILE, &file);
    return answer;
  }

  // A request for the file at `name` as it stands, as a child would send it.
  static BMessage FileRequest(const char* to, const std::string& name) {
    BMessage request = Addressed(KN_INTERNAL_NEEDFILE, {to});
    KNFileSpec spec;
    spec.AddFlavor(KNFlavor(name.c_str(), KN_ARCHITECTURE_X86, false));
    EXPECT_EQ(1, spec.CountFlavors()) << name << " should exist";
    request.AddFlat(KN_NAME_FILESPEC, &spec);
    return request;
  }

  static void ExpectSameFile(const std::string& original, const std::string& copy) {
    ASSERT_TRUE(fs::exists(copy)) << copy;
    EXPECT_EQ(FileTransferTest::ReadFile(original), FileTransferTest::ReadFile(copy)) << copy;
    EXPECT_EQ(FileTransferTest::ModificationTime(original),
              FileTransferTest::ModificationTime(copy))
        << copy;
    EXPECT_EQ(FileTransferTest::ReadAttributes(original), FileTransferTest::ReadAttributes(copy))
        << copy;
  }

  std::shared_ptr<FileLedger> ledger = std::make_shared<FileLedger>();
  std::string scratch;
};

TEST_F(FileCacheTest, AWorkerShippedToAGrandchildIsCachedOnTheWayAndRuns) {
  AddChild("", "a", RootOf("a"));
  AddChild("a", "b", RootOf("b"));
  EXPECT_EQ(std::vector<std::string>({"w"}), ShipWorkers("a/b", {"w"}));
  EXPECT_TRUE(TakeReplies(kFailure, "ship").empty());

  // One request per hop: the root read its copy once; the child passed on
  // what it was sent.
  EXPECT_EQ(1, ledger->Reads(kAddOnFile));
  EXPECT_EQ(0, ledger->Reads(Cached(RootOf("a"), kAddOnFile)));
  ExpectSameFile(kAddOnFile, Cached(RootOf("a"), kAddOnFile));
  ExpectSameFile(kAddOnFile, Cached(RootOf("b"), kAddOnFile));
  EXPECT_EQ(std::set<std::string>({"/a/b:w"}), Reached("a/b"));

  // Now at hand at the child: shipping there asks nobody.
  EXPECT_EQ(std::vector<std::string>({"v"}), ShipWorkers("a", {"v"}));
  EXPECT_EQ(1, ledger->Reads(kAddOnFile));
  EXPECT_EQ(std::set<std::string>({"/a:v"}), Reached("a"));
  // A new grandchild is served from the child's cache.
  AddChild("a", "c", RootOf("c"));
  EXPECT_EQ(std::vector<std::string>({"u"}), ShipWorkers("a/c", {"u"}));
  EXPECT_EQ(1, ledger->Reads(kAddOnFile));
  EXPECT_EQ(1, ledger->Reads(Cached(RootOf("a"), kAddOnFile)));
  ExpectSameFile(kAddOnFile, Cached(RootOf("c"), kAddOnFile));
  EXPECT_EQ(std::set<std::string>({"/a/c:u"}), Reached("a/c"));
}

TEST_F(FileCacheTest, TwoWorkersNeedingOneFileMakeOneRequest) {
  AddChild("", "a", RootOf("a"));
  // Both wait for the one answer; the later download is served first.
  EXPECT_EQ(std::vector<std::string>({"second", "first"}), ShipWorkers("a", {"first", "second"}));
  EXPECT_EQ(1, ledger->Reads(kAddOnFile));
  EXPECT_EQ(1, ledger->Writes(Cached(RootOf("a"), kAddOnFile)));
  EXPECT_EQ(std::set<std::string>({"/a:first", "/a:second"}), Reached("a"));
}

TEST_F(FileCacheTest, OnlyACurrentCopyIsUsedAsItIs) {
  const std::string original = FileTransferTest::ReadFile(kAddOnFile);
  const time_t time = FileTransferTest::ModificationTime(kAddOnFile);
  const struct {
    const char* node;
    const char* contents;  // null: no file there
    time_t time;
    int expectedReads;  // at the root
  } cases[] = {
      {"missing", nullptr, 0, 1},
      {"sameSizeOtherTime", "original", time - 100, 1},
      {"otherSizeSameTime", "longer", time, 1},
      {"current", "original", time, 0},
  };
  int reads = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    const std::string copy = Cached(RootOf(c.node), kAddOnFile);
    if (c.contents != nullptr) {
      fs::create_directories(fs::path(copy).parent_path());
      FileTransferTest::WriteFile(copy,
                                  std::string(c.contents) == "longer" ? original + "x" : original);
      FileTransferTest::SetModificationTime(copy, c.time);
    }
    AddChild("", c.node, RootOf(c.node));
    EXPECT_EQ(std::vector<std::string>({"w"}), ShipWorkers(c.node, {"w"}));
    reads += c.expectedReads;
    EXPECT_EQ(reads, ledger->Reads(kAddOnFile));
    ExpectSameFile(kAddOnFile, copy);
    EXPECT_EQ(std::set<std::string>({"/" + std::string(c.node) + ":w"}), Reached(c.node));
  }
}

TEST_F(FileCacheTest, EachKindOfComponentIsMadeWhenItsFileArrives) {
  const struct {
    const char* node;
    const char* field;
    const char* className;
    bool allowed;  // by the policy
    bool made;
  } cases[] = {
      {"sorter", KN_NAME_SORTERS, "NodeTestSorter", true, true},
      {"worker", KN_NAME_WORKERS, "NodeTestWorker", true, true},
      {"plain", KN_NAME_WORKERS, "NodeTestPlainObject", true, false},
      {"unknown", KN_NAME_WORKERS, "NoSuchClass", true, false},
      {"refused", KN_NAME_WORKERS, "NodeTestWorker", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    AddChild("", c.node, RootOf(c.node));
    census->allowInstantiation = c.allowed;
    BMessage add = Command(KN_COMMAND_ADDCOMPONENTS, c.node, "add");
    BMessage archive = ComponentArchive(c.className, "made", app);
    add.AddMessage(c.field, &archive);
    SendAndWait(add);
    census->allowInstantiation = true;
    std::vector<BMessage> successes = TakeReplies(kSuccess, "add");
    std::vector<BMessage> failures = TakeReplies(kFailure, "add");
    ASSERT_EQ(c.made ? 1u : 0u, successes.size());
    ASSERT_EQ(c.made ? 0u : 1u, failures.size());
    if (c.made) {
      EXPECT_STREQ("made", successes[0].FindString(KN_NAME_REGARDING));
    } else {
      KNFileSpec regarding;
      EXPECT_EQ(B_OK, failures[0].FindFlat(KN_NAME_REGARDING, &regarding));
      EXPECT_EQ(1, regarding.CountFlavors());
    }
    // The file stays cached whatever became of the component.
    ExpectSameFile(kAddOnFile, Cached(RootOf(c.node), kAddOnFile));
    if (std::string(c.className) == "NodeTestWorker" && c.made) workerCount++;
    if (std::string(c.field) == KN_NAME_SORTERS) {
      // Only a sorter the node has can become its default.
      BMessage set = Command(KN_COMMAND_SETPARAMETERS, c.node, "set");
      set.AddString(KN_NAME_DEFAULTSORTER, "made");
      SendAndWait(set);
      EXPECT_EQ(1u, TakeReplies(kSuccess, "set").size());
      EXPECT_TRUE(TakeReplies(kFailure, "set").empty());
    }
  }
  EXPECT_EQ(std::set<std::string>({"/worker:made"}), Reached("*"));
}

TEST_F(FileCacheTest, WorkThatCannotGetItsFileFails) {
  const std::string missingAddOn = scratch + "/not-built/NodeTestComponents";
  const struct {
    const char* node;
    bool rootLacksFile;
    bool rootRefusesRead;
    bool childRefusesWrite;
  } cases[] = {
      {"lacking", true, false, false},
      {"unreadable", false, true, false},
      {"unwritable", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    const char* file = c.rootLacksFile ? missingAddOn.c_str() : kAddOnFile;
    {
      std::lock_guard<std::mutex> lock(ledger->mutex);
      ledger->refuseRead.clear();
      ledger->refuseWrite.clear();
      if (c.rootRefusesRead) ledger->refuseRead.insert(kAddOnFile);
      if (c.childRefusesWrite) ledger->refuseWrite.insert(Cached(RootOf(c.node), file));
    }
    AddChild("", c.node, RootOf(c.node));
    BMessage archive = ComponentArchive("NodeTestWorker", "w", app);
    KNFileSpec spec;
    spec.AddFlavor(c.rootLacksFile ? KNFlavor(file, KN_ARCHITECTURE_X86, 1234, 5678, true)
                                   : KNFlavor(file, KN_ARCHITECTURE_X86, true));
    archive.ReplaceFlat(KN_NAME_ADDONSPEC, &spec);
    EXPECT_TRUE(ShipWorkers(c.node, {"w"}, &archive).empty());
    std::vector<BMessage> failures = TakeReplies(kFailure, "ship");
    ASSERT_EQ(1u, failures.size());
    KNFileSpec regarding;
    ASSERT_EQ(B_OK, failures[0].FindFlat(KN_NAME_REGARDING, &regarding));
    EXPECT_EQ(spec, regarding);
    EXPECT_FALSE(fs::exists(Cached(RootOf(c.node), file)));

    // A file to cache fails the same way.
    EXPECT_FALSE(CacheAt(c.node, spec));
    EXPECT_TRUE(Reached(c.node).empty());
  }
}

TEST_F(FileCacheTest, FailuresWithoutAsking) {
  AddChild("", "a", RootOf("a"));
  const std::string missing = scratch + "/no-such-file";
  KNFileSpec absent;
  absent.AddFlavor(KNFlavor(missing.c_str(), KN_ARCHITECTURE_X86, 10, 20, false));
  KNFileSpec foreign;  // usable only on another architecture
  foreign.AddFlavor(KNFlavor(kAddOnFile, KN_ARCHITECTURE_PPC, true));
  // The root has no parent to ask; no node asks for a flavor it cannot use.
  EXPECT_FALSE(CacheAt("", absent));
  // With no flavor of use here, the failure still names the file.
  for (const char* node : {"", "a"}) {
    KNFileSpec regarding;
    EXPECT_FALSE(CacheAt(node, foreign, &regarding));
    EXPECT_EQ(foreign, regarding) << node;
  }
  EXPECT_EQ(0, ledger->AllReads());
}

TEST_F(FileCacheTest, AFileNoNodeAboveHasFailsAGrandchildsWorkAndEachHopSaysWhy) {
  AddChild("", "a", RootOf("a"));
  AddChild("a", "g", RootOf("g"));
  const std::string missing = scratch + "/not-built/NodeTestComponents";
  BMessage archive = ComponentArchive("NodeTestWorker", "w", app);
  KNFileSpec spec;
  spec.AddFlavor(KNFlavor(missing.c_str(), KN_ARCHITECTURE_X86, 1234, 5678, true));
  archive.ReplaceFlat(KN_NAME_ADDONSPEC, &spec);
  BMessage debug = Addressed(KN_COMMAND_SETPARAMETERS, {"", "a", "a/g"});
  debug.AddInt32(KN_NAME_DEBUG, 1);
  SendAndWait(debug);

  testing::internal::CaptureStdout();
  // The child's download fails when the root cannot supply the file, and
  // the grandchild's with it: its work fails instead of waiting for ever.
  EXPECT_TRUE(ShipWorkers("a/g", {"w"}, &archive).empty());
  const std::string output = testing::internal::GetCapturedStdout();
  std::vector<BMessage> failures = TakeReplies(kFailure, "ship");
  ASSERT_EQ(1u, failures.size());
  EXPECT_STREQ("/a/g", failures[0].FindString(KN_NAME_FROM));
  KNFileSpec regarding;
  ASSERT_EQ(B_OK, failures[0].FindFlat(KN_NAME_REGARDING, &regarding));
  EXPECT_EQ(spec, regarding);
  const std::string flavor = "[" + missing + "] (x86 flavor, 1234 bytes, modified at 5678)";
  for (const std::string& line :
       {"[/] NEEDFILE:  Couldn't supply " + flavor +
            " to child [a]: this node has no current copy and no parent to ask.\n",
        "[/a] NEEDFILE:  Couldn't supply " + flavor +
            " to child [g]: this node's parent could not supply it.\n",
        "[/a/g] HEREISFILE:  Daddy couldn't supply " + flavor + ".\n"}) {
    EXPECT_NE(std::string::npos, output.find(line)) << line << "\n" << output;
  }
}

TEST_F(FileCacheTest, FilesToCacheArriveWithTheirAttributesAndCanBeRemoved) {
  AddChild("", "a", RootOf("a"));
  AddChild("a", "b", RootOf("b"));
  const std::string data = scratch + "/shared/data.txt";  // relative to the working directory
  fs::create_directories(fs::path(data).parent_path());
  FileTransferTest::WriteFile(data, "the data of the job");
  FileTransferTest::SetAttribute(data, "note", B_STRING_TYPE, std::string("kept\0", 5));
  FileTransferTest::SetModificationTime(data, 1000000000);
  KNFileSpec spec;
  spec.AddFlavor(KNFlavor(data.c_str()));
  ASSERT_EQ(1, spec.CountFlavors());

  KNFileSpec regarding;
  EXPECT_TRUE(CacheAt("a/b", spec, &regarding));
  EXPECT_EQ(spec, regarding);
  ExpectSameFile(data, Cached(RootOf("a"), data));
  ExpectSameFile(data, Cached(RootOf("b"), data));
  EXPECT_EQ(1, ledger->Reads(data));

  // Current now: answered at once.
  EXPECT_TRUE(CacheAt("a/b", spec));
  EXPECT_EQ(1, ledger->Reads(data));

  BMessage remove = Command(KN_COMMAND_REMOVECOMPONENTS, "a/b", "remove");
  remove.AddFlat(KN_NAME_FILES, &spec);
  SendAndWait(remove);
  EXPECT_EQ(1u, TakeReplies(kSuccess, "remove").size());
  EXPECT_FALSE(fs::exists(Cached(RootOf("b"), data)));
  EXPECT_TRUE(fs::exists(Cached(RootOf("a"), data))) << "only the target's cache is touched";
  EXPECT_TRUE(fs::exists(data));
}

TEST_F(FileCacheTest, AChildSharingItsParentsCacheDoesNotWriteTheFileAgain) {
  AddChild("", "a", RootOf("a"));
  AddChild("a", "b", RootOf("a"));
  AddChild("a", "c", RootOf("c"));
  EXPECT_EQ(std::vector<std::string>({"w"}), ShipWorkers("a/b", {"w"}));
  EXPECT_EQ(std::vector<std::string>({"v"}), ShipWorkers("a/c", {"v"}));
  // Only the child wrote into the cache it shares with its first
  // grandchild; the other grandchild wrote into its own.
  EXPECT_EQ(1, ledger->Writes(Cached(RootOf("a"), kAddOnFile)));
  EXPECT_EQ(1, ledger->Writes(Cached(RootOf("c"), kAddOnFile)));
  EXPECT_EQ(1, ledger->Reads(kAddOnFile));
  EXPECT_EQ(std::set<std::string>({"/a/b:w"}), Reached("a/b"));
  EXPECT_EQ(std::set<std::string>({"/a/c:v"}), Reached("a/c"));
}

TEST_F(FileCacheTest, ALargeFilePassesThroughThreeLevels) {
  AddChild("", "a", RootOf("a"));
  AddChild("a", "b", RootOf("b"));
  const std::string data = scratch + "/big.bin";
  std::string contents(64u << 20, '\0');
  for (size_t i = 0; i < contents.size(); i += 4096) contents[i] = static_cast<char>(i >> 12);
  FileTransferTest::WriteFile(data, contents);
  KNFileSpec spec;
  spec.AddFlavor(KNFlavor(data.c_str()));
  EXPECT_TRUE(CacheAt("a/b", spec));
  const std::string copy = Cached(RootOf("b"), data);
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_TRUE(FileTransferTest::ReadFile(copy) == contents) << "the bytes differ";
}

TEST_F(FileCacheTest, FilesSentFromBelowAreNeitherWrittenNorPassedOnNorServedFromOutside) {
  AddChild("", "a", RootOf("a"));
  AddChild("", "b", RootOf("b"));
  ASSERT_EQ(std::vector<std::string>({"w"}), ShipWorkers("a", {"w"}));
  const int writes = ledger->AllWrites();
  const std::string outside = scratch + "/outside";
  fs::create_directories(outside);
  fs::create_directories(scratch + "/deep");
  fs::create_directory_symlink(fs::absolute(outside), scratch + "/link");
  const std::string absolute = fs::absolute(scratch).string() + "/absolute";
  const std::string names[] = {
      absolute,                      // absolute
      scratch + "/deep/../climbed",  // a parent component
      scratch + "/link/through",     // through a link that leads out
      scratch + "/unrequested",      // plain, but nobody asked for it
  };
  // To the root, to a sibling by way of the root, and to the sender's own node.
  std::vector<BMessage> answers;
  for (const char* to : {"/", "/b", ""}) {
    for (const std::string& name : names) answers.push_back(FileAnswer(to, name, "hostile"));
  }
  SendFromBelow("a", answers);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fs::exists(name));
    if (name[0] == '/') continue;
    EXPECT_FALSE(fs::exists(Cached(RootOf("a"), name)));
    EXPECT_FALSE(fs::exists(Cached(RootOf("b"), name)));
  }
  EXPECT_FALSE(fs::exists(scratch + "/climbed"));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(writes, ledger->AllWrites()) << "no policy was even asked";

  // Requests for files outside the root's cache are refused before its
  // policy is asked to read them.
  const std::string secret = scratch + "/secret";
  FileTransferTest::WriteFile(secret, "secret");
  const std::string secrets[] = {fs::absolute(secret).string(), scratch + "/deep/../secret"};
  std::vector<BMessage> requests;
  for (const std::string& name : secrets) requests.push_back(FileRequest("/", name));
  SendFromBelow("a", requests);
  for (const std::string& name : secrets) EXPECT_EQ(0, ledger->Reads(name)) << name;
  EXPECT_EQ(0, ledger->Reads(secret));

  // The tree goes on working.
  EXPECT_EQ(std::vector<std::string>({"v"}), ShipWorkers("b", {"v"}));
  EXPECT_EQ(std::set<std::string>({"/b:v"}), Reached("b"));
  EXPECT_EQ(std::set<std::string>({"/a:w"}), Reached("a"));
}

TEST_F(FileCacheTest, CodeAndFilesFromAChildNeedThePolicysWord) {
  AddChild("", "a", RootOf("a"));
  AddChild("", "b", RootOf("b"));
  ASSERT_EQ(std::vector<std::string>({"w"}), ShipWorkers("a", {"w"}));
  const std::string data = scratch + "/data.txt";
  FileTransferTest::WriteFile(data, "cached on request");
  KNFileSpec dataSpec;
  dataSpec.AddFlavor(KNFlavor(data.c_str()));
  int serial = 0;
  for (bool allowed : {false, true}) {
    for (const char* target : {"", "b"}) {
      const std::string smuggled = "smuggled-" + std::to_string(++serial);
      const std::string kid = "kid-" + std::to_string(serial);
      SCOPED_TRACE(smuggled + (allowed ? " allowed" : " refused") + " at /" + target);
      ledger->allowChildCommands = allowed;
      BMessage add = Addressed(KN_COMMAND_ADDCOMPONENTS, {Absolute(target).c_str()});
      BMessage success = UpToTheApp(kSuccess, "smuggle");
      BMessage failure = UpToTheApp(kFailure, "smuggle");
      add.AddMessage(KN_NAME_ONSUCCESS, &success);
      add.AddMessage(KN_NAME_ONFAILURE, &failure);
      BMessage archive = ComponentArchive("NodeTestWorker", smuggled.c_str(), app);
      add.AddMessage(KN_NAME_WORKERS, &archive);
      add.AddFlat(KN_NAME_FILES, &dataSpec);
      // A child node is no code: it is made either way.
      KNNodeSpec child(kid.c_str());
      add.AddFlat(KN_NAME_CHILDREN, &child);
      SendFromBelow("a", {add});
      if (allowed) workerCount++;

      std::vector<BMessage> successes = log.WaitFor(Labelled(kSuccess, "smuggle"), allowed ? 3 : 1);
      std::vector<BMessage> failures;
      if (!allowed) failures = log.WaitFor(Labelled(kFailure, "smuggle"), 2);
      const std::set<std::string> reached = Reached(target);
      EXPECT_EQ(allowed, reached.count(Absolute(target) + ":" + smuggled) == 1)
          << ::testing::PrintToString(reached);
      // Nothing more came in the meantime.
      EXPECT_EQ(successes.size(), TakeReplies(kSuccess, "smuggle").size());
      EXPECT_EQ(failures.size(), TakeReplies(kFailure, "smuggle").size());
      std::multiset<std::string> regarding;
      for (const BMessage& reply : successes) regarding.insert(RegardingOf(reply));
      EXPECT_EQ(1u, regarding.count("spec:" + kid));
      for (const BMessage& reply : failures) EXPECT_EQ("file spec", RegardingOf(reply));
      if (target[0] != '\0') {
        EXPECT_EQ(allowed, fs::exists(Cached(RootOf(target), data))) << "cached at " << target;
      }
    }
  }
}

TEST_F(FileCacheTest, NoCacheIsWrittenReadOrClearedThroughALinkOrByANameOutsideIt) {
  // A link in a child's cache that leads out: the add-on cannot be stored.
  const std::string outside = scratch + "/outside";
  fs::create_directories(outside);
  fs::create_directories(RootOf("a"));
  fs::create_directory_symlink(fs::absolute(outside), RootOf("a") + "/add-ons");
  AddChild("", "a", RootOf("a"));
  EXPECT_TRUE(ShipWorkers("a", {"w"}).empty());
  EXPECT_EQ(1u, TakeReplies(kFailure, "ship").size());
  EXPECT_TRUE(fs::is_empty(outside));

  // A file the root has only through a link that leads out of its cache is
  // not served; the same file by its own name is.
  const std::string elsewhere = scratch + "/elsewhere";
  fs::create_directories(elsewhere);
  FileTransferTest::WriteFile(elsewhere + "/data", "reached only through a link");
  fs::create_directory_symlink(fs::absolute(elsewhere), scratch + "/served");
  AddChild("", "b", RootOf("b"));
  KNFileSpec throughLink;
  throughLink.AddFlavor(KNFlavor((scratch + "/served/data").c_str()));
  ASSERT_EQ(1, throughLink.CountFlavors());
  EXPECT_FALSE(CacheAt("b", throughLink));
  EXPECT_FALSE(fs::exists(Cached(RootOf("b"), scratch + "/served/data")));
  KNFileSpec direct;
  direct.AddFlavor(KNFlavor((elsewhere + "/data").c_str()));
  EXPECT_TRUE(CacheAt("b", direct));

  // Removing: nothing outside the cache, nothing behind a link.
  const std::string keep = scratch + "/keep";
  FileTransferTest::WriteFile(keep, "stays");
  fs::create_directories(scratch + "/deep");
  fs::create_directory_symlink(fs::absolute(elsewhere), RootOf("b") + "/l");
  const std::string names[] = {fs::absolute(keep).string(), "../../" + keep,
                               scratch + "/deep/../keep", "l/data"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    BMessage remove = Command(KN_COMMAND_REMOVECOMPONENTS, "b", "remove");
    KNFileSpec spec;
    spec.AddFlavor(KNFlavor(name.c_str(), KN_ARCHITECTURE_X86, 5, 5, false));
    remove.AddFlat(KN_NAME_FILES, &spec);
    SendAndWait(remove);
    EXPECT_EQ(1u, TakeReplies(kSuccess, "remove").size());
    EXPECT_EQ("stays", FileTransferTest::ReadFile(keep));
    EXPECT_TRUE(fs::exists(elsewhere + "/data"));
  }
}

}  // namespace
}  // namespace nodetest
