// What a node takes from its parent for its cache: only answers to its own
// requests are written, and names outside its cache root are never asked
// for. The node runs under a parent played by the test, which sees every
// request the node sends up and answers as it likes.
#include <KNFileSpec.h>
#include <KNFlavor.h>
#include <KNNodeSpec.h>
#include <KelpnetDefs.h>
#include <Message.h>
#include <OS.h>
#include <gtest/gtest.h>
#include <knNode.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FileTestSupport.h"
#include "NodeTestSupport.h"

namespace nodetest {
namespace {

namespace fs = std::filesystem;

class CacheFromTheParentTest : public testing::Test {
 protected:
  void SetUp() override {
    scratch = fs::absolute("cachefromparent-" + std::to_string(getpid()) + "-" +
                           testing::UnitTest::GetInstance()->current_test_info()->name())
                  .string();
    cacheRoot = scratch + "/cache";
    fs::remove_all(scratch);
    fs::create_directories(cacheRoot + "/deep");
    parent = new AppLooper(parentLog);
    ASSERT_GT(parent->Run(), 0);
    BMessage specMessage;
    specMessage.AddString(KN_NAME_CACHEROOT, cacheRoot.c_str());
    node = new knNode(BMessenger(parent), kParentID, kID, BMessage(), KNNodeSpec("x", specMessage),
                      false, new TestPolicy(census));
    node->SetParentIsLocal();
    BMessage christening = Addressed(KN_INTERNAL_NODEPATH, {""});
    christening.AddString(KN_NAME_PATH, "/x");
    ASSERT_EQ(B_OK, node->PostMessage(&christening));
    to = BMessenger(node);
    ASSERT_GT(node->Run(), 0);
  }

  void TearDown() override {
    Send(BMessage(KN_CODE_CONNECTIONCLOSED), kParentID);
    EXPECT_TRUE(census->WaitUntilAllEnded());
    if (parent->Lock()) {
      const thread_id thread = parent->Thread();
      parent->Quit();
      status_t exitValue;
      wait_for_thread(thread, &exitValue);
    }
    fs::remove_all(scratch);
  }

  // Posts `message` to the node as if it came through stream `cid` (-1:
  // posted straight to the node).
  void Send(BMessage message, int32 cid) {
    if (cid != -1) message.AddInt32(KN_NAME_CID, cid);
    ASSERT_EQ(B_OK, to.SendMessage(&message));
  }

  // Everything the node was sent before has been handled when this returns.
  void Fence() {
    const std::string label = "fence-" + std::to_string(++fences);
    BMessage get = Command(KN_COMMAND_GETPARAMETERS, "", label.c_str());
    get.AddInt32(KN_NAME_DEBUG, 0);
    Send(get, kParentID);
    parentLog.WaitFor(Labelled(kSuccess, label.c_str()));
  }

  // The parent's answer for `flavor`, carrying `contents`.
  static BMessage Answer(const KNFlavor& flavor, const std::string& contents) {
    BMessage answer = Addressed(KN_INTERNAL_HEREISFILE, {""});
    KNFileSpec spec;
    spec.AddFlavor(flavor);
    answer.AddFlat(KN_NAME_FILESPEC, &spec);
    BMessage file = FileTransferTest::FileMessage(&contents, {});
    answer.AddMessage(KN_NAME_FILE, &file);
    return answer;
  }

  // An ADDCOMPONENTS from the parent that caches `spec` at the node, its
  // replies labelled `label`.
  static BMessage CacheCommand(const KNFileSpec& spec, const char* label) {
    BMessage add = Command(KN_COMMAND_ADDCOMPONENTS, "", label);
    add.AddFlat(KN_NAME_FILES, &spec);
    return add;
  }

  std::vector<BMessage> Requests() {
    return parentLog.Take([](const BMessage& m) { return m.what == KN_INTERNAL_NEEDFILE; });
  }

  static constexpr int32 kParentID = 6000;
  static constexpr int32 kID = 6001;
  std::string scratch;
  std::string cacheRoot;
  MessageLog parentLog;
  std::shared_ptr<NodeCensus> census = std::make_shared<NodeCensus>();
  AppLooper* parent = nullptr;
  knNode* node = nullptr;
  BMessenger to;
  int fences = 0;
};

TEST_F(CacheFromTheParentTest, OnlyAnAnswerToARequestOfTheNodeIsWritten) {
  const KNFlavor wanted("data/f", KN_ARCHITECTURE_X86, 5, 1000, false);
  const KNFlavor other("data/g", KN_ARCHITECTURE_X86, 5, 1000, false);
  const std::string copy = cacheRoot + "/data/f";

  // Nothing asked for yet.
  Send(Answer(wanted, "early"), kParentID);
  Fence();
  EXPECT_FALSE(fs::exists(copy));

  KNFileSpec spec;
  spec.AddFlavor(wanted);
  Send(CacheCommand(spec, "cache"), kParentID);
  std::vector<BMessage> requests =
      parentLog.WaitFor([](const BMessage& m) { return m.what == KN_INTERNAL_NEEDFILE; });
  ASSERT_EQ(1u, requests.size());
  KNFileSpec asked;
  ASSERT_EQ(B_OK, requests[0].FindFlat(KN_NAME_FILESPEC, &asked));
  EXPECT_EQ(spec, asked);

  // Another file, and the right one from a child's stream or from nowhere:
  // none of them answers the request.
  Send(Answer(other, "other"), kParentID);
  Send(Answer(wanted, "child"), 9999);
  Send(Answer(wanted, "local"), -1);
  Fence();
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(cacheRoot + "/data/g"));
  EXPECT_TRUE(parentLog.Take(Labelled(kSuccess, "cache")).empty());
  EXPECT_TRUE(parentLog.Take(Labelled(kFailure, "cache")).empty());

  Send(Answer(wanted, "right"), kParentID);
  ASSERT_EQ(1u, parentLog.WaitFor(Labelled(kSuccess, "cache")).size());
  EXPECT_EQ("right", FileTransferTest::ReadFile(copy));
  EXPECT_EQ(1000, FileTransferTest::ModificationTime(copy));

  // Answered now: a second answer is not written over it.
  Send(Answer(wanted, "again"), kParentID);
  Fence();
  EXPECT_EQ("right", FileTransferTest::ReadFile(copy));
}

TEST_F(CacheFromTheParentTest, NamesOutsideTheCacheAreNeverAskedForButUsedWhereTheyAre) {
  const std::string present = scratch + "/present";
  FileTransferTest::WriteFile(present, "here already");
  FileTransferTest::SetModificationTime(present, 2000);
  const struct {
    std::string name;
    uint64 size;
    bool current;  // the file is there with this size and time
  } cases[] = {
      {"../escaped", 3, false}, {"deep/../../escaped", 3, false}, {scratch + "/absent", 3, false},
      {present, 3, false},  // there, but not the same
      {present, 12, true},
  };
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.size));
    const std::string label = "outside-" + std::to_string(++serial);
    KNFileSpec spec;
    spec.AddFlavor(KNFlavor(c.name.c_str(), KN_ARCHITECTURE_X86, c.size, 2000, true));
    Send(CacheCommand(spec, label.c_str()), kParentID);
    // A worker whose add-on it would be fares the same way.
    BMessage ship = Command(KN_COMMAND_ADDCOMPONENTS, "", label.c_str());
    BMessage archive;
    archive.AddString("class", "NodeTestWorker");
    archive.AddFlat(KN_NAME_ADDONSPEC, &spec);
    ship.AddMessage(KN_NAME_WORKERS, &archive);
    if (!c.current) Send(ship, kParentID);
    Fence();
    // The replies come before the fence, and a request would come before them.
    EXPECT_EQ(c.current ? 1u : 0u, parentLog.Take(Labelled(kSuccess, label.c_str())).size());
    EXPECT_EQ(c.current ? 0u : 2u, parentLog.Take(Labelled(kFailure, label.c_str())).size());
    EXPECT_TRUE(Requests().empty());

    // Sent all the same, it is not written.
    Send(Answer(KNFlavor(c.name.c_str(), KN_ARCHITECTURE_X86, 3, 2000, false), "bad"), kParentID);
    Fence();
    EXPECT_FALSE(fs::exists(scratch + "/escaped"));
    EXPECT_FALSE(fs::exists(scratch + "/absent"));
    EXPECT_EQ("here already", FileTransferTest::ReadFile(present));
  }
}

}  // namespace
}  // namespace nodetest
