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
#include <knNodeMessageStream.h>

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
  // What child streams added by a test are handed; they live until the node
  // ends them in TearDown.
  MessageLog firstChildLog;
  MessageLog secondChildLog;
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

// A child stream that keeps every message its node hands it.
class RecordingChild : public knNodeMessageStream {
 public:
  RecordingChild(knNode* node, int32 id, const char* name, MessageLog& log)
      : knNodeMessageStream(BMessenger(node), node->GetID(), id, BMessage(), KNNodeSpec(name),
                            B_NORMAL_PRIORITY),
        log(log) {}
  void MessageReceived(BMessage* message) override { log.Add(*message); }

 private:
  MessageLog& log;
};

std::string Flattened(const BMessage& message) {
  std::string bytes(static_cast<size_t>(message.FlattenedSize()), '\0');
  EXPECT_EQ(B_OK, message.Flatten(bytes.data(), static_cast<ssize_t>(bytes.size())));
  return bytes;
}

TEST_F(CacheFromTheParentTest, EveryChildWaitingForAFileGetsTheSameMessage) {
  // Two children ask for one file: the second request waits in a download
  // of its own, and the answer serves both. The node passes the message that
  // brought the file on to one child and makes a new one for the other; what
  // each gets is the same to the byte, small file or large.
  MessageLog& firstLog = firstChildLog;
  MessageLog& secondLog = secondChildLog;
  ASSERT_TRUE(node->Lock());
  RecordingChild* first = new RecordingChild(node, 6002, "first", firstLog);
  RecordingChild* second = new RecordingChild(node, 6003, "second", secondLog);
  node->AddChild(first);
  node->AddChild(second);
  node->Unlock();
  ASSERT_GT(first->Run(), 0);
  ASSERT_GT(second->Run(), 0);

  const struct {
    const char* name;
    size_t size;
  } cases[] = {{"data/small", 100}, {"data/large", 256 << 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string contents(c.size, '\0');
    for (size_t i = 0; i < contents.size(); i++) contents[i] = static_cast<char>(i * 7 + 1);
    const KNFlavor flavor(c.name, KN_ARCHITECTURE_X86, contents.size(), 1500, false);
    KNFileSpec spec;
    spec.AddFlavor(flavor);
    BMessage request = Addressed(KN_INTERNAL_NEEDFILE, {""});
    request.AddFlat(KN_NAME_FILESPEC, &spec);
    Send(request, 6002);
    Send(request, 6003);
    Fence();
    ASSERT_EQ(1u, Requests().size()) << "one request up for both";

    Send(Answer(flavor, contents), kParentID);
    const auto hereIsFile = [](const BMessage& m) { return m.what == KN_INTERNAL_HEREISFILE; };
    std::vector<BMessage> toFirst = firstLog.WaitFor(hereIsFile);
    std::vector<BMessage> toSecond = secondLog.WaitFor(hereIsFile);
    ASSERT_EQ(1u, toFirst.size());
    ASSERT_EQ(1u, toSecond.size());
    firstLog.Take(hereIsFile);
    secondLog.Take(hereIsFile);
    EXPECT_EQ(Flattened(toFirst[0]), Flattened(toSecond[0]));

    // The file leads, its spec as asked for behind it, and no word of a
    // shared cache for children that keep their own.
    const char* leading = nullptr;
    type_code type;
    ASSERT_EQ(B_OK, toFirst[0].GetInfo(B_ANY_TYPE, 0, &leading, &type));
    EXPECT_STREQ(KN_NAME_FILE, leading);
    KNFileSpec forwarded;
    ASSERT_EQ(B_OK, toFirst[0].FindFlat(KN_NAME_FILESPEC, &forwarded));
    EXPECT_EQ(spec, forwarded);
    EXPECT_FALSE(toFirst[0].HasString(KN_NAME_DONTSAVEFILE));
    BMessage file;
    ASSERT_EQ(B_OK, toFirst[0].FindMessage(KN_NAME_FILE, &file));
    const void* data = nullptr;
    ssize_t size = 0;
    ASSERT_EQ(B_OK, file.FindData("knData", B_ANY_TYPE, &data, &size));
    EXPECT_EQ(contents, std::string(static_cast<const char*>(data), static_cast<size_t>(size)));
    EXPECT_EQ(contents, FileTransferTest::ReadFile(cacheRoot + "/" + c.name));
  }
}

}  // namespace
}  // namespace nodetest
