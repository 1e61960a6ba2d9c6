// Routing through a real tree: which workers on which nodes get a message,
// for the target paths the system sorter understands, from the node where
// the message enters the tree; and what other sorters change.
#include <KelpnetDefs.h>
#include <Message.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "NodeTestSupport.h"

namespace nodetest {
namespace {

// The tree of every routing case: the root "/" with children a and b, a
// with child c. Workers: w everywhere, and wa and x besides at a.
class RoutingTest : public NodeTreeTest {
 protected:
  void SetUp() override {
    NodeTreeTest::SetUp();
    BuildTree({"a", "b", "a/c"});
    AddWorkers("", {"w"});
    AddWorkers("a", {"w", "wa", "x"});
    AddWorkers("b", {"w"});
    AddWorkers("a/c", {"w"});
  }

  // Sends a user message that enters the tree at `entry` ("" the root) with
  // the given "knTo" and "knToWorkers", and returns who got it.
  std::set<std::string> Route(const char* entry, const std::vector<const char*>& to,
                              const std::vector<const char*>& toWorkers) {
    const int32 serial = ++lastSerial;
    BMessage message(kUser);
    message.AddInt32(kSerial, serial);
    for (const char* path : to) message.AddString(KN_NAME_TO, path);
    for (const char* pattern : toWorkers) message.AddString(KN_NAME_TOWORKERS, pattern);
    if (entry[0] == '\0') {
      SendAndWait(message);
    } else {
      // Entering at another node: its worker posts it there, and reports
      // the completion back up once the message is done everywhere.
      BMessage done = UpToTheApp(kDone, "routed");
      message.AddMessage(KN_NAME_WHENDONE, &done);
      PostFromNode(entry, "w", message);
      log.WaitFor(Labelled(kDone, "routed"));
      log.Take(Labelled(kDone, "routed"));
    }
    Flush();
    return DeliveredTo(serial);
  }

  int32 lastSerial = 0;
};

const std::set<std::string> kEveryWorker = {"/:w", "/a:w", "/a:wa", "/a:x", "/b:w", "/a/c:w"};
const std::set<std::string> kWorkersOfA = {"/a:w", "/a:wa", "/a:x"};

TEST_F(RoutingTest, TargetPathsReachTheWorkersOfTheNodesTheyName) {
  struct Case {
    const char* entry;
    std::vector<const char*> to;
    std::vector<const char*> toWorkers;
    std::set<std::string> delivered;
  };
  const Case cases[] = {
      {"", {"a/c"}, {}, {"/a/c:w"}},
      {"", {"*"}, {}, {"/a:w", "/a:wa", "/a:x", "/b:w"}},
      {"", {}, {}, kEveryWorker},
      {"", {""}, {}, {"/:w"}},
      {"", {"."}, {}, {"/:w"}},
      {"", {"./"}, {}, {"/:w"}},
      {"", {"/"}, {}, {"/:w"}},
      {"a/c", {"/"}, {}, {"/:w"}},
      {"a", {"../b"}, {}, {"/b:w"}},
      {"", {"a,b"}, {}, {"/a:w", "/a:wa", "/a:x", "/b:w"}},
      {"", {"./a"}, {}, kWorkersOfA},
      {"", {"a"}, {"w*"}, {"/a:w", "/a:wa"}},
      {"", {"/a/c"}, {}, {"/a/c:w"}},
      {"a", {"/b"}, {}, {"/b:w"}},
      {"a/c", {"../.."}, {}, {"/:w"}},
      // Each node receives every value as the hop before left it: a and b see
      // the empty rest of the other value and are targets too.
      {"", {"a/c", "b"}, {}, {"/a:w", "/a:wa", "/a:x", "/a/c:w", "/b:w"}},
      {"", {"nowhere"}, {}, {}},
      // Stars alone match every name; a node is addressed alone only when
      // every value names it.
      {"", {"**"}, {}, {"/a:w", "/a:wa", "/a:x", "/b:w"}},
      {"", {"", "./"}, {}, {"/:w"}},
      {"", {"", "b"}, {}, {"/:w", "/b:w"}},
      {"", {"*/*"}, {"x,w"}, {"/a/c:w"}},
  };
  for (const Case& c : cases) {
    std::string label = std::string("entry [") + c.entry + "], knTo";
    for (const char* path : c.to) label += std::string(" [") + path + "]";
    for (const char* pattern : c.toWorkers) label += std::string(", knToWorkers [") + pattern + "]";
    EXPECT_EQ(c.delivered, Route(c.entry, c.to, c.toWorkers)) << label;
  }
}

TEST_F(RoutingTest, WorkersSeeTheTargetPathsAsTheLastHopLeftThem) {
  const int32 serial = 1000;
  BMessage message = Addressed(kUser, {"a/c", "b"});
  message.AddInt32(kSerial, serial);
  message.AddString(KN_NAME_TOWORKERS, "w");
  SendAndWait(message);
  Flush();
  std::map<std::string, std::vector<std::string>> seen;
  for (const BMessage& report : log.Take([](const BMessage& report) {
         int32 found;
         return report.what == kReport && report.FindInt32(kSerial, &found) == B_OK &&
                found == 1000;
       }))
    seen[report.FindString(kNodePath)] = StringsOf(report, kSeenTo);
  // a and b got ["c", ""] and rewrote it for their own children before
  // their workers saw it; c got [""] from a, which its own relay removed.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"/a", {""}}, {"/b", {""}}, {"/a/c", {}}};
  EXPECT_EQ(expected, seen);
}

TEST_F(RoutingTest, UninterestedWorkersAreSkippedAndTheNodeStillAnswers) {
  BMessage boring = Addressed(kBoring, {"a"});
  boring.AddInt32(kSerial, 7);
  BMessage success = UpToTheApp(kSuccess, "boring");
  boring.AddMessage(KN_NAME_ONSUCCESS, &success);
  SendAndWait(boring);
  Flush();
  EXPECT_TRUE(DeliveredTo(7).empty());
  std::vector<BMessage> replies = TakeReplies(kSuccess, "boring");
  ASSERT_EQ(1u, replies.size());
  EXPECT_STREQ("/a", replies[0].FindString(KN_NAME_FROM));
}

TEST_F(RoutingTest, NoopMessagesReachNobody) {
  BMessage noop = Addressed(KN_INTERNAL_NOOP, {});
  noop.AddInt32(kSerial, 8);
  BMessage success = UpToTheApp(kSuccess, "noop");
  noop.AddMessage(KN_NAME_ONSUCCESS, &success);
  Post(noop);
  Flush();
  EXPECT_TRUE(DeliveredTo(8).empty());
  EXPECT_TRUE(TakeReplies(kSuccess, "noop").empty());
}

// With a second sorter on some nodes only.
class OtherSorterTest : public RoutingTest {
 protected:
  void AddSorter(const char* path, const char* name) {
    BMessage add = Addressed(KN_COMMAND_ADDCOMPONENTS, {path});
    BMessage archive = ComponentArchive("NodeTestSorter", name, nullptr);
    add.AddMessage(KN_NAME_SORTERS, &archive);
    SendAndWait(add);
  }
};

TEST_F(OtherSorterTest, AMessageStopsWithFailureRepliesWhereItsSorterIsMissing) {
  AddSorter("", "down");
  AddSorter("a", "down");
  const int32 serial = 20;
  BMessage message(kUser);
  message.AddInt32(kSerial, serial);
  message.AddString(KN_NAME_WHICHSORTER, "down");
  BMessage failure = UpToTheApp(kFailure, "no sorter");
  BMessage success = UpToTheApp(kSuccess, "sorted");
  message.AddMessage(KN_NAME_ONFAILURE, &failure);
  message.AddMessage(KN_NAME_ONSUCCESS, &success);
  SendAndWait(message);
  Flush();
  // "down" keeps everything and sends it to every child: root and a handle
  // it; b and c lack the sorter and stop it.
  EXPECT_EQ(std::set<std::string>({"/:w", "/a:w", "/a:wa", "/a:x"}), DeliveredTo(serial));
  std::set<std::string> succeeded, failed;
  for (const BMessage& reply : TakeReplies(kSuccess, "sorted"))
    succeeded.insert(reply.FindString(KN_NAME_FROM));
  for (const BMessage& reply : TakeReplies(kFailure, "no sorter"))
    failed.insert(reply.FindString(KN_NAME_FROM));
  EXPECT_EQ(std::set<std::string>({"/", "/a"}), succeeded);
  EXPECT_EQ(std::set<std::string>({"/b", "/a/c"}), failed);
}

TEST_F(OtherSorterTest, TheDefaultSorterRoutesMessagesThatNameNone) {
  AddSorter("", "down");
  BMessage set = Addressed(KN_COMMAND_SETPARAMETERS, {""});
  set.AddString(KN_NAME_DEFAULTSORTER, "down");
  SendAndWait(set);

  // "down" keeps the message at the root and sends it on unchanged: for the
  // system sorters of a and b, "a/c" names nobody below them.
  BMessage message = Addressed(kUser, {"a/c"});
  message.AddInt32(kSerial, 21);
  SendAndWait(message);
  Flush();
  EXPECT_EQ(std::set<std::string>({"/:w"}), DeliveredTo(21));

  // Removing the default sorter makes the system sorter the default again.
  BMessage remove = Addressed(KN_COMMAND_REMOVECOMPONENTS, {""});
  remove.AddString(KN_NAME_WHICHSORTER, "wildpath");
  remove.AddString(KN_NAME_SORTERS, "*");
  SendAndWait(remove);
  message.ReplaceInt32(kSerial, 22);
  SendAndWait(message);
  Flush();
  EXPECT_EQ(std::set<std::string>({"/a/c:w"}), DeliveredTo(22));
}

}  // namespace
}  // namespace nodetest
