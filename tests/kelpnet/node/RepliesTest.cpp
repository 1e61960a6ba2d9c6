// Replies and completion through a real tree: who answers, with "knFrom"
// and "knRegarding", and when "knWhenDone" comes back.
#include <KNNodeSpec.h>
#include <KelpnetDefs.h>
#include <Message.h>
#include <OS.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "NodeTestSupport.h"

namespace nodetest {
namespace {

// Fixture for the reply tests: the root with children a and b, and c below a, four nodes that
// start without workers. A test puts labelled reply templates into a message, posts it, waits for
// a completion and then takes the replies out of the log by code and label. Waiting comes first
// because replies arrive asynchronously; a completion is the sign that the answers of that
// operation are in.
class RepliesTest : public NodeTreeTest {
 protected:
  void SetUp() override {
    NodeTreeTest::SetUp();
    BuildTree({"a", "b", "a/c"});
  }

  // The "knFrom" of each message, in arrival order.
  static std::vector<std::string> Senders(const std::vector<BMessage>& replies) {
    std::vector<std::string> from;
    for (const BMessage& reply : replies) {
      // A reply without "knFrom" still gets an entry, so the result stays as long as the input and
      // no string is built from null.
      const char* path = reply.FindString(KN_NAME_FROM);
      from.push_back(path != nullptr ? path : "(none)");
    }
    return from;
  }

  // Order and repeats are lost here, so a node that answers twice looks like one that answers
  // once. Tests that care about repeats check a count as well.
  static std::set<std::string> SenderSet(const std::vector<BMessage>& replies) {
    std::vector<std::string> from = Senders(replies);
    return std::set<std::string>(from.begin(), from.end());
  }
};

// The message names no target, so all four nodes handle it. Two success templates give 4 * 2 = 8
// replies, the failure template gives none, and the two completions make 10 messages, with the
// completions at indexes 8 and 9.
TEST_F(RepliesTest, EveryTargetAnswersOncePerTemplateBeforeTheCompletion) {
  BMessage message(kUser);
  BMessage first = UpToTheApp(kSuccess, "first");
  BMessage second = UpToTheApp(kSuccess, "second");
  BMessage failure = UpToTheApp(kFailure, "never");
  message.AddMessage(KN_NAME_ONSUCCESS, &first);
  message.AddMessage(KN_NAME_ONSUCCESS, &second);
  message.AddMessage(KN_NAME_ONFAILURE, &failure);
  BMessage done = UpToTheApp(kDone, "all");
  BMessage alsoDone = UpToTheApp(kDone, "all too");
  message.AddMessage(KN_NAME_WHENDONE, &done);
  message.AddMessage(KN_NAME_WHENDONE, &alsoDone);
  Post(message);
  // Waits for the completion stored last; waiting for "all" could take the snapshot below before
  // "all too" is in.
  log.WaitFor(Labelled(kDone, "all too"));

  // Every reply is in by the time the completion comes, and the two
  // completion messages come in their stored order, one each.
  std::vector<BMessage> arrived = log.All();
  std::vector<std::string> order;
  // Each message logged so far must carry a label, since a null result can't become a string. The
  // tree has no workers here whose reports would lack one.
  for (const BMessage& m : arrived) order.push_back(m.FindString(kLabel));
  const std::set<std::string> everyNode = {"/", "/a", "/b", "/a/c"};
  EXPECT_EQ(everyNode, SenderSet(TakeReplies(kSuccess, "first")));
  EXPECT_EQ(everyNode, SenderSet(TakeReplies(kSuccess, "second")));
  EXPECT_TRUE(TakeReplies(kFailure, "never").empty());
  // Stops the test on a wrong count, because the next two lines index into the vector.
  ASSERT_EQ(10u, order.size());
  EXPECT_EQ("all", order[8]);
  EXPECT_EQ("all too", order[9]);
  for (const BMessage& m : arrived) EXPECT_FALSE(m.HasField(KN_NAME_REGARDING));
}

TEST_F(RepliesTest, RepliesAndCompletionsArriveWithTheRootsConnectionID) {
  BMessage message = Addressed(kUser, {"b"});
  BMessage success = UpToTheApp(kSuccess, "from b");
  message.AddMessage(KN_NAME_ONSUCCESS, &success);
  BMessage done = SendAndWait(message);
  std::vector<BMessage> replies = TakeReplies(kSuccess, "from b");
  ASSERT_EQ(1u, replies.size());
  EXPECT_EQ(std::vector<std::string>({"/b"}), Senders(replies));
  // The success reply and the completion pass the same check: both carry the root's connection id,
  // and neither still holds an int32 "knTagRef".
  for (const BMessage* m : {&replies[0], &done}) {
    int32 cid = -1;
    EXPECT_EQ(B_OK, m->FindInt32(KN_NAME_CID, &cid));
    EXPECT_EQ(rootID, cid);
    EXPECT_FALSE(m->HasInt32(KN_NAME_TAGREF));
  }
}

// One success template yields a reply for each component added, so a single command to a brings
// two replies from "/a", told apart by "knRegarding".
TEST_F(RepliesTest, AddedComponentsAreNamedInTheirReplies) {
  BMessage add = Addressed(KN_COMMAND_ADDCOMPONENTS, {"a"});
  BMessage worker = ComponentArchive("NodeTestWorker", "named", app);
  add.AddMessage(KN_NAME_WORKERS, &worker);
  KNNodeSpec child("d");
  add.AddFlat(KN_NAME_CHILDREN, &child);
  BMessage success = UpToTheApp(kSuccess, "added");
  add.AddMessage(KN_NAME_ONSUCCESS, &success);
  SendAndWait(add);
  // The worker came in through a hand-built command, so the test enters it in the fixture's count
  // itself.
  workerCount++;

  std::vector<BMessage> replies = TakeReplies(kSuccess, "added");
  ASSERT_EQ(2u, replies.size());
  EXPECT_EQ(std::vector<std::string>({"/a", "/a"}), Senders(replies));
  // Workers first, then children; one by name, one by node spec.
  EXPECT_STREQ("named", replies[0].FindString(KN_NAME_REGARDING));
  KNNodeSpec regarding;
  ASSERT_EQ(B_OK, replies[1].FindFlat(KN_NAME_REGARDING, &regarding));
  EXPECT_STREQ("d", regarding.GetNodeName());
}

TEST_F(RepliesTest, CompletionWaitsForEveryNeighbourOnTheWayUp) {
  AddWorkers("", {"w"});
  AddWorkers("a/c", {"w"});
  // Enters at c, goes up to the root, which handles it: c's completion needs
  // the answers of a and the root.
  BMessage message = Addressed(kUser, {"/"});
  message.AddInt32(kSerial, 5);
  BMessage success = UpToTheApp(kSuccess, "at the root");
  BMessage done = UpToTheApp(kDone, "from c");
  message.AddMessage(KN_NAME_ONSUCCESS, &success);
  message.AddMessage(KN_NAME_WHENDONE, &done);
  // The message enters the tree at c, so its completion is asked for by a template of its own and
  // waited for by label instead of through SendAndWait.
  PostFromNode("a/c", "w", message);
  log.WaitFor(Labelled(kDone, "from c"));
  std::vector<BMessage> replies = TakeReplies(kSuccess, "at the root");
  ASSERT_EQ(1u, replies.size());
  EXPECT_STREQ("/", replies[0].FindString(KN_NAME_FROM));
  std::vector<BMessage> completions = TakeReplies(kDone, "from c");
  ASSERT_EQ(1u, completions.size());
  // A completion speaks for the whole operation and names no sender; this comparison passes only
  // when the field is absent.
  EXPECT_STREQ(nullptr, completions[0].FindString(KN_NAME_FROM));
  // Workers report from their own threads, so the completion doesn't prove that their reports are
  // in. The delivery check then shows that c and a passed the message on without giving it to c's
  // worker.
  Flush();
  EXPECT_EQ(std::set<std::string>({"/:w"}), DeliveredTo(5));
}

TEST_F(RepliesTest, AReplyThatAsksForCompletionStartsAnOperationOfItsOwn) {
  BMessage message = Addressed(kUser, {"a/c"});
  BMessage success = UpToTheApp(kSuccess, "reply");
  BMessage replyDone = UpToTheApp(kDone, "reply done");
  // AddMessage stores a copy, so the completion request must be in the reply template before the
  // template goes into the message.
  success.AddMessage(KN_NAME_WHENDONE, &replyDone);
  message.AddMessage(KN_NAME_ONSUCCESS, &success);
  SendAndWait(message);
  // The reply's completion belongs to a separate operation and may arrive after the one
  // SendAndWait waited for.
  log.WaitFor(Labelled(kDone, "reply done"));
  std::vector<BMessage> replies = TakeReplies(kSuccess, "reply");
  ASSERT_EQ(1u, replies.size());
  // The request was used up on the way: the reply arrives without it, and its completion arrives
  // once.
  EXPECT_FALSE(replies[0].HasMessage(KN_NAME_WHENDONE));
  EXPECT_EQ(1u, TakeReplies(kDone, "reply done").size());
}

TEST_F(RepliesTest, RemovingAChildAnswersTheRemovalAndTheCommandThatMadeIt) {
  BMessage add = Addressed(KN_COMMAND_ADDCOMPONENTS, {"b"});
  KNNodeSpec spec("e");
  add.AddFlat(KN_NAME_CHILDREN, &spec);
  BMessage made = UpToTheApp(kSuccess, "made");
  // This template isn't answered when the child is made. It stays pending with the child and is
  // answered when the child is removed later.
  BMessage lost = UpToTheApp(kFailure, "lost");
  add.AddMessage(KN_NAME_ONSUCCESS, &made);
  add.AddMessage(KN_NAME_ONFAILURE, &lost);
  SendAndWait(add);
  ASSERT_EQ(1u, TakeReplies(kSuccess, "made").size());
  // Taken before any removal, so that the check near the end can count exactly one more ended
  // node.
  const int32 endedBefore = census->ended.load();

  // A link pattern never reaches an ordinary child.
  BMessage removeLinks = Addressed(KN_COMMAND_REMOVECOMPONENTS, {"b"});
  removeLinks.AddString(KN_NAME_SYMLINKS, "*");
  BMessage removed = UpToTheApp(kSuccess, "removed");
  removeLinks.AddMessage(KN_NAME_ONSUCCESS, &removed);
  SendAndWait(removeLinks);
  EXPECT_TRUE(TakeReplies(kSuccess, "removed").empty());
  EXPECT_TRUE(TakeReplies(kFailure, "lost").empty());
  // Addresses the child directly: an answer from "/b/e" proves that it still runs, which missing
  // replies alone wouldn't.
  BMessage stillThere = Addressed(kUser, {"b/e"});
  BMessage here = UpToTheApp(kSuccess, "here");
  stillThere.AddMessage(KN_NAME_ONSUCCESS, &here);
  SendAndWait(stillThere);
  EXPECT_EQ(std::vector<std::string>({"/b/e"}), Senders(TakeReplies(kSuccess, "here")));

  BMessage remove = Addressed(KN_COMMAND_REMOVECOMPONENTS, {"b"});
  remove.AddString(KN_NAME_CHILDREN, "e");
  // Reuses the "removed" template. The link removal was seen to leave no such reply, so the one
  // counted below comes from this command.
  remove.AddMessage(KN_NAME_ONSUCCESS, &removed);
  SendAndWait(remove);

  std::vector<BMessage> removals = TakeReplies(kSuccess, "removed");
  std::vector<BMessage> failures = TakeReplies(kFailure, "lost");
  ASSERT_EQ(1u, removals.size());
  ASSERT_EQ(1u, failures.size());
  // Both answers come from b, the parent that held the child, and name e by its node spec: the
  // success answers the removal, the failure the earlier command that added e.
  for (const BMessage* reply : {&removals[0], &failures[0]}) {
    EXPECT_STREQ("/b", reply->FindString(KN_NAME_FROM));
    KNNodeSpec regarding;
    ASSERT_EQ(B_OK, reply->FindFlat(KN_NAME_REGARDING, &regarding));
    EXPECT_STREQ("e", regarding.GetNodeName());
  }
  // The removed node ends; the rest of the tree stays.
  EXPECT_TRUE(Eventually([&] { return census->ended.load() == endedBefore + 1; }));
  BMessage ping(kUser);
  BMessage pong = UpToTheApp(kSuccess, "pong");
  ping.AddMessage(KN_NAME_ONSUCCESS, &pong);
  SendAndWait(ping);
  EXPECT_EQ(std::set<std::string>({"/", "/a", "/b", "/a/c"}),
            SenderSet(TakeReplies(kSuccess, "pong")));
}

// Un-references name their child by connection id: removing a child, and
// adding one of the same name again, must leave every other one found.
TEST_F(RepliesTest, CompletionStillFindsEveryChildAfterOthersComeAndGo) {
  // The empty path addresses the root itself, so the new child hangs directly below it.
  auto addChild = [&](const char* name) {
    BMessage add = Addressed(KN_COMMAND_ADDCOMPONENTS, {""});
    KNNodeSpec spec(name);
    add.AddFlat(KN_NAME_CHILDREN, &spec);
    SendAndWait(add);
  };
  // Pings the root's children with "*", which leaves out the root and a/c, and returns who
  // answered. SendAndWait needs the completion too, so a child whose answer isn't matched to it
  // would hold up the call.
  auto answering = [&](const char* label) {
    BMessage ping = Addressed(kUser, {"*"});
    BMessage pong = UpToTheApp(kSuccess, label);
    ping.AddMessage(KN_NAME_ONSUCCESS, &pong);
    EXPECT_EQ(kDone, SendAndWait(ping).what) << label;
    return SenderSet(TakeReplies(kSuccess, label));
  };
  addChild("x");
  addChild("y");
  EXPECT_EQ(std::set<std::string>({"/a", "/b", "/x", "/y"}), answering("four"));

  // x was added before y, so this takes a child from among the others and y must still be found
  // afterwards.
  BMessage remove = Addressed(KN_COMMAND_REMOVECOMPONENTS, {""});
  remove.AddString(KN_NAME_CHILDREN, "x");
  SendAndWait(remove);
  EXPECT_EQ(std::set<std::string>({"/a", "/b", "/y"}), answering("three"));

  addChild("x");
  EXPECT_EQ(std::set<std::string>({"/a", "/b", "/x", "/y"}), answering("again"));
}

TEST_F(RepliesTest, AnOperationOnARemovedSubtreeStillCompletes) {
  AddWorkers("a/c", {"w"});
  // Starts at zero, so the worker's acquire_sem blocks until the test releases it.
  sem_id gate = create_sem(0, "gate");
  // a asks to be removed while c's worker is busy; the operation completes
  // at the root once a is gone, and a's subtree ends with it.
  BMessage block = Addressed(kBlock, {"a/c"});
  block.AddInt32(kGate, gate);
  SendAndWait(block);
  // The worker sends this report just before it waits at the gate. Only then is it certain that
  // the removal meets a busy worker.
  log.WaitFor([](const BMessage& m) { return m.what == kBlocked; });

  BMessage quitA = Addressed(KN_COMMAND_QUIT, {"a"});
  // Returns while the gate is still closed: the completion must not depend on c's worker
  // finishing.
  SendAndWait(quitA);
  release_sem(gate);
  // The worker sends this from its destructor, after its wait is over, so the semaphore can be
  // deleted without cutting that wait short.
  log.WaitFor([](const BMessage& m) { return m.what == kGone; });
  workerCount--;
  delete_sem(gate);

  BMessage ping(kUser);
  BMessage pong = UpToTheApp(kSuccess, "left");
  ping.AddMessage(KN_NAME_ONSUCCESS, &pong);
  SendAndWait(ping);
  EXPECT_EQ(std::set<std::string>({"/", "/b"}), SenderSet(TakeReplies(kSuccess, "left")));
}

}  // namespace
}  // namespace nodetest
