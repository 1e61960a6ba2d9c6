// Demo workers shipped into a real tree by archive, as the application does
// it: their reports reach the application through "/..", the tempo travels
// down the tree, and removing a worker closes its window and says so.
#include <KNRootNode.h>
#include <KelpnetDefs.h>
#include <Looper.h>
#include <Message.h>
#include <Messenger.h>
#include <OS.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "DemoDefs.h"
#include "DemoTestSupport.h"

namespace {

using kdtest::Int32Of;

const uint32 kAdded = B_MAKE_TYPE_CODE('a', 'd', 'd', 'd');
const uint32 kNotAdded = B_MAKE_TYPE_CODE('f', 'a', 'i', 'l');
const uint32 kRemoved = B_MAKE_TYPE_CODE('r', 'm', 'v', 'd');

// A reply template that comes back up to the application.
BMessage ReplyToApplication(uint32 what) {
  BMessage reply(what);
  reply.AddString(KN_NAME_TO, KD_PATH_TO_APPLICATION);
  return reply;
}

// An application with a root node of its own.
class DemoTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root = KNCreateRootNode(BMessenger(app.Looper()));
    ASSERT_NE(nullptr, root);
    rootThread = root->Run();
    ASSERT_GT(rootThread, 0);
  }
  void TearDown() override {
    if (rootThread <= 0) return;
    BMessenger(root).SendMessage(KN_COMMAND_QUIT);
    status_t exitValue;
    wait_for_thread(rootThread, &exitValue);
  }

  void Send(BMessage* message) { ASSERT_EQ(B_OK, BMessenger(root).SendMessage(message)); }

  // Ships a worker of `member` named `name` to the root and waits for the
  // root to say it was added.
  void AddWorker(const char* member, const std::string& name) {
    BMessage add(KN_COMMAND_ADDCOMPONENTS);
    BMessage archive = kdtest::DemoArchive(member, name.c_str());
    add.AddMessage(KN_NAME_WORKERS, &archive);
    const BMessage added = ReplyToApplication(kAdded);
    const BMessage notAdded = ReplyToApplication(kNotAdded);
    add.AddMessage(KN_NAME_ONSUCCESS, &added);
    add.AddMessage(KN_NAME_ONFAILURE, &notAdded);
    Send(&add);
    std::optional<BMessage> reply = app.log.NextWhere(
        [](const BMessage& m) { return m.what == kAdded || m.what == kNotAdded; });
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(kAdded, reply->what);
    EXPECT_STREQ(name.c_str(), reply->FindString(KN_NAME_REGARDING));
  }

  // The next report of the worker `name` to reach the application.
  std::optional<BMessage> NextStat(const std::string& name) {
    return app.log.NextWhere([&](const BMessage& m) {
      const char* from = m.FindString(KD_NAME_WORKER_NAME);
      return m.what == KD_STAT && from != nullptr && name == from;
    });
  }

  kdtest::RunningRecorder app;
  BLooper* root = nullptr;
  thread_id rootThread = -1;
};

TEST_F(DemoTree, EveryMemberReportsItsShapesToTheApplication) {
  for (const char* member : kdtest::kMembers) AddWorker(member, std::string("tree ") + member);
  for (const char* member : kdtest::kMembers) {
    std::optional<BMessage> stat = NextStat(std::string("tree ") + member);
    ASSERT_TRUE(stat.has_value()) << member;
    EXPECT_STREQ("/", stat->FindString(KN_NAME_FROM)) << member;
    EXPECT_EQ(0, Int32Of(*stat, KD_NAME_STAT) % kdtest::ShapesPerFrame(member)) << member;
    EXPECT_EQ(1, kdtest::CountThreads(kdtest::DrawingThreadName(member).c_str())) << member;
  }
}

TEST_F(DemoTree, RemovingAWorkerClosesItsWindowAndTellsTheApplication) {
  AddWorker("OvalWorker", "leaving");
  AddWorker("BoxWorker", "staying");
  // A worker's window starts drawing on its first message, after the node
  // has answered; its first report says its drawing thread runs.
  ASSERT_TRUE(NextStat("leaving").has_value());
  ASSERT_TRUE(NextStat("staying").has_value());

  BMessage remove(KN_COMMAND_REMOVECOMPONENTS);
  remove.AddString(KN_NAME_WORKERS, "leav*");
  const BMessage removed = ReplyToApplication(kRemoved);
  remove.AddMessage(KN_NAME_ONSUCCESS, &removed);
  Send(&remove);
  std::optional<BMessage> gone = app.log.Next(KD_WORKER_GONE);
  ASSERT_TRUE(gone.has_value());
  EXPECT_STREQ("leaving", gone->FindString(KD_NAME_WORKER_NAME));
  EXPECT_STREQ("/", gone->FindString(KN_NAME_FROM));
  ASSERT_TRUE(app.log.Next(kRemoved).has_value());
  // The node deleted the worker, and the worker waited for its window, before
  // the node answered the command.
  EXPECT_EQ(0, kdtest::CountThreads("OvalWindow line drawing thread"));
  EXPECT_EQ(1, kdtest::CountThreads("BoxWindow line drawing thread"));
  EXPECT_TRUE(NextStat("staying").has_value());
}

TEST_F(DemoTree, TheSlowestTempoHoldsEveryMemberToTwoFramesASecond) {
  for (const char* member : kdtest::kMembers) AddWorker(member, std::string("paced ") + member);
  for (const char* member : kdtest::kMembers)
    ASSERT_TRUE(NextStat(std::string("paced ") + member).has_value()) << member;

  BMessage slow(KD_SET_TEMPO);
  slow.AddInt32(KD_NAME_TEMPO, 1);
  Send(&slow);
  for (const char* member : kdtest::kMembers) {
    const std::string name = std::string("paced ") + member;
    // A report interval lasts three to five seconds. The first one after the
    // change may have been on its way already and the next may still count
    // frames from before it; the third covers at most five seconds at
    // 500 ms a frame.
    for (int mixed = 0; mixed < 2; mixed++) ASSERT_TRUE(NextStat(name).has_value()) << member;
    std::optional<BMessage> stat = NextStat(name);
    ASSERT_TRUE(stat.has_value()) << member;
    EXPECT_LE(Int32Of(*stat, KD_NAME_STAT), 12 * kdtest::ShapesPerFrame(member)) << member;
  }
}

}  // namespace
