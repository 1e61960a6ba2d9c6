// Reply building: field copies, values added to reply templates, and the
// replies a node posts to itself with "knFrom" and "knRegarding".
#include <KNNodeSpec.h>
#include <KelpnetDefs.h>
#include <Message.h>
#include <Messenger.h>
#include <gtest/gtest.h>
#include <knReplyMessages.h>

#include <string>
#include <vector>

#include "TagTestSupport.h"

using tagtest::Labelled;
using tagtest::Labels;
using tagtest::RunningCollector;

namespace {

// Checks how a command's reply templates become replies. Templates are messages nested in the
// command under a success or a failure field; code 1 selects the first, code 0 the second. Result
// values are written into the templates first, then posting copies the chosen ones, adds sender
// and subject and sends the copies through a messenger, leaving the command as it was. A collector
// looper receives them, and the labels show which templates were used and in what order. The
// field-copy function is tested on its own with plain messages.
const uint32 kReplyCode = B_MAKE_TYPE_CODE('r', 'e', 'p', 'l');

// A command carrying the given success and failure templates.
BMessage Command(const std::vector<const char*>& onSuccess,
                 const std::vector<const char*>& onFailure) {
  BMessage command(B_MAKE_TYPE_CODE('c', 'm', 'n', 'd'));
  // Items keep the order of the labels, which the posting tests rely on. An empty list leaves the
  // field absent altogether.
  for (const char* label : onSuccess) {
    BMessage reply = Labelled(kReplyCode, label);
    command.AddMessage(KN_NAME_ONSUCCESS, &reply);
  }
  for (const char* label : onFailure) {
    BMessage reply = Labelled(kReplyCode, label);
    command.AddMessage(KN_NAME_ONFAILURE, &reply);
  }
  return command;
}

std::vector<BMessage> Templates(const BMessage& command, const char* field) {
  std::vector<BMessage> templates;
  BMessage reply;
  // FindMessage fails at the first index past the end, so no count is needed and an absent field
  // gives an empty list. push_back copies the reply before the next pass overwrites it.
  for (int32 i = 0; command.FindMessage(field, i, &reply) == B_OK; i++) templates.push_back(reply);
  return templates;
}

// --- copyFieldTo ------------------------------------------------------------

TEST(copyFieldToTest, CopiesEveryItemOfTheNamedFieldAndType) {
  BMessage src(B_MAKE_TYPE_CODE('s', 'r', 'c', 'e'));
  BMessage first = Labelled(B_MAKE_TYPE_CODE('o', 'n', 'e', ' '), "first");
  BMessage second = Labelled(B_MAKE_TYPE_CODE('t', 'w', 'o', ' '), "second");
  src.AddMessage(KN_NAME_WHENDONE, &first);
  src.AddMessage(KN_NAME_WHENDONE, &second);
  src.AddInt32("numbers", 1);
  src.AddInt32("numbers", -2);
  src.AddInt32("numbers", 3);
  src.AddString("other", "not copied");

  BMessage dst(B_MAKE_TYPE_CODE('d', 'e', 's', 't'));
  EXPECT_EQ(B_OK, copyFieldTo(KN_NAME_WHENDONE, B_MESSAGE_TYPE, src, dst));
  EXPECT_EQ(B_OK, copyFieldTo("numbers", B_INT32_TYPE, src, dst));
  EXPECT_EQ((B_MAKE_TYPE_CODE('d', 'e', 's', 't')), dst.what);
  // Two names and not three, since "other" was not asked for. CountNames counts fields, whatever
  // number of items they hold.
  EXPECT_EQ(2, dst.CountNames(B_ANY_TYPE));
  EXPECT_EQ((std::vector<std::string>{"first", "second"}),
            Labels(Templates(dst, KN_NAME_WHENDONE)));
  BMessage copied;
  ASSERT_EQ(B_OK, dst.FindMessage(KN_NAME_WHENDONE, 1, &copied));
  // The nested message's own code has to survive the copy as well as its label.
  EXPECT_EQ((B_MAKE_TYPE_CODE('t', 'w', 'o', ' ')), copied.what);
  std::vector<int32> numbers;
  int32 value;
  for (int32 i = 0; dst.FindInt32("numbers", i, &value) == B_OK; i++) numbers.push_back(value);
  EXPECT_EQ((std::vector<int32>{1, -2, 3}), numbers);
}

TEST(copyFieldToTest, AppendsToWhatTheDestinationHolds) {
  BMessage src;
  src.AddString("names", "b");
  src.AddString("names", "c");
  BMessage dst;
  dst.AddString("names", "a");
  // Adding under a name that is already present appends, so the source's "b" and "c" follow "a".
  EXPECT_EQ(B_OK, copyFieldTo("names", B_STRING_TYPE, src, dst));
  std::vector<std::string> names;
  const char* name;
  for (int32 i = 0; dst.FindString("names", i, &name) == B_OK; i++) names.push_back(name);
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), names);
}

TEST(copyFieldToTest, CopyingAFieldOntoItselfDoublesItOnce) {
  BMessage msg;
  msg.AddString("names", "a");
  msg.AddString("names", "b");
  // Source and destination are one object, so the field grows while it is read. The number of
  // items must be fixed before the copy starts: with 2 it stops at 4 items, whereas a bound read
  // afresh on each pass would move on with each add.
  EXPECT_EQ(B_OK, copyFieldTo("names", B_STRING_TYPE, msg, msg));
  std::vector<std::string> names;
  const char* name;
  for (int32 i = 0; msg.FindString("names", i, &name) == B_OK; i++) names.push_back(name);
  EXPECT_EQ((std::vector<std::string>{"a", "b", "a", "b"}), names);
}

TEST(copyFieldToTest, NothingToCopyIsNotAnError) {
  struct Case {
    const char* what;
    const char* name;
    type_code type;
  };
  // The second row has the right name but the wrong type: an int32 field does not match a request
  // for strings, which counts as nothing to copy and not as an error.
  const Case cases[] = {
      {"absent field", "missing", B_STRING_TYPE},
      {"field of another type", "numbers", B_STRING_TYPE},
      {"absent field, any type", "missing", B_ANY_TYPE},
  };
  BMessage src;
  src.AddInt32("numbers", 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BMessage dst(B_MAKE_TYPE_CODE('d', 'e', 's', 't'));
    EXPECT_EQ(B_OK, copyFieldTo(c.name, c.type, src, dst));
    EXPECT_TRUE(dst.IsEmpty());
  }
}

TEST(copyFieldToTest, AnyTypeCopiesUnderTheFieldsOwnType) {
  BMessage src;
  src.AddInt32("numbers", 5);
  src.AddInt32("numbers", 6);
  BMessage dst;
  EXPECT_EQ(B_OK, copyFieldTo("numbers", B_ANY_TYPE, src, dst));
  type_code type = 0;
  int32 count = 0;
  ASSERT_EQ(B_OK, dst.GetInfo("numbers", &type, &count));
  // B_ANY_TYPE is a wildcard for the lookup. Storing the copies under it would lose the real type,
  // so the destination must show int32.
  EXPECT_EQ(B_INT32_TYPE, type);
  EXPECT_EQ(2, count);
}

TEST(copyFieldToTest, AFailingAddStopsTheCopyAndIsReturned) {
  BMessage src;
  src.AddInt32("numbers", 5);
  src.AddInt32("numbers", 6);
  BMessage dst;
  // A BMessage field holds items of one type, so adding an int32 under this name fails.
  dst.AddString("numbers", "taken by a string field");
  status_t status = copyFieldTo("numbers", B_INT32_TYPE, src, dst);
  // The exact error is left open. What counts is that it reaches the caller and that the
  // destination keeps its single string.
  EXPECT_NE(B_OK, status);
  type_code type = 0;
  int32 count = 0;
  ASSERT_EQ(B_OK, dst.GetInfo("numbers", &type, &count));
  EXPECT_EQ(B_STRING_TYPE, type);
  EXPECT_EQ(1, count);
}

// --- AddToReplyMessages --------------------------------------------------

TEST(AddToReplyMessagesTest, AddsTheValueToEveryTemplateOfTheCode) {
  struct Case {
    int32 code;
    const char* changed;
    const char* untouched;
  };
  // Both directions are covered: code 1 must change the success templates and leave the failure
  // ones alone, code 0 the reverse.
  const Case cases[] = {{1, KN_NAME_ONSUCCESS, KN_NAME_ONFAILURE},
                        {0, KN_NAME_ONFAILURE, KN_NAME_ONSUCCESS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    BMessage command = Command({"s1", "s2", "s3"}, {"f1", "f2"});
    const int32 priority = 15;
    // The value goes in as a raw pointer, so the size has to fit the type code: 4 bytes for an
    // int32.
    AddToReplyMessages(&command, c.code, KN_NAME_THREADPRIORITY, B_INT32_TYPE, &priority,
                       sizeof(priority));
    std::vector<BMessage> changed = Templates(command, c.changed);
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(changed.empty());
    for (const BMessage& reply : changed) {
      SCOPED_TRACE(tagtest::LabelOf(reply));
      int32 value = 0;
      EXPECT_EQ(B_OK, reply.FindInt32(KN_NAME_THREADPRIORITY, &value));
      EXPECT_EQ(15, value);
      EXPECT_EQ(kReplyCode, reply.what);
    }
    for (const BMessage& reply : Templates(command, c.untouched)) {
      EXPECT_FALSE(reply.HasField(KN_NAME_THREADPRIORITY));
    }
    // Replaced in place: the same templates in the same order.
    EXPECT_EQ(c.code == 1 ? (std::vector<std::string>{"s1", "s2", "s3"})
                          : (std::vector<std::string>{"f1", "f2"}),
              Labels(changed));
  }
}

TEST(AddToReplyMessagesTest, ValuesAccumulateAsItemsOfOneField) {
  BMessage command = Command({"s"}, {});
  const int32 first = 1;
  const int32 second = 2;
  AddToReplyMessages(&command, 1, KN_NAME_DEBUG, B_INT32_TYPE, &first, sizeof(first));
  // Adds under the same name, so the template ends with item 0 = 1 and item 1 = 2. Replacing the
  // value would leave no index 1 to find.
  AddToReplyMessages(&command, 1, KN_NAME_DEBUG, B_INT32_TYPE, &second, sizeof(second));
  BMessage reply;
  ASSERT_EQ(B_OK, command.FindMessage(KN_NAME_ONSUCCESS, &reply));
  int32 value = 0;
  EXPECT_EQ(B_OK, reply.FindInt32(KN_NAME_DEBUG, 1, &value));
  EXPECT_EQ(2, value);
}

TEST(AddToReplyMessagesTest, OtherCodesAreReportedAndChangeNothing) {
  for (int32 code : {2, -1, 100}) {
    SCOPED_TRACE(code);
    BMessage command = Command({"s"}, {"f"});
    const int32 value = 1;
    // gtest allows one stdout capture at a time, so each pass must end its own before the next
    // begins.
    testing::internal::CaptureStdout();
    AddToReplyMessages(&command, code, KN_NAME_DEBUG, B_INT32_TYPE, &value, sizeof(value));
    EXPECT_EQ("AddToReplyMessages:  bad code " + std::to_string(code) + "!\n",
              testing::internal::GetCapturedStdout());
    // Both kinds are looked at, since a bad code must not fall back to either one.
    for (const char* field : {KN_NAME_ONSUCCESS, KN_NAME_ONFAILURE}) {
      for (const BMessage& reply : Templates(command, field)) {
        EXPECT_FALSE(reply.HasField(KN_NAME_DEBUG));
      }
    }
  }
}

TEST(AddToReplyMessagesTest, NoTemplatesNothingToDo) {
  BMessage command(B_MAKE_TYPE_CODE('c', 'm', 'n', 'd'));
  const int32 value = 1;
  // The code is valid, but there is no template to change, and the call must not create the field.
  AddToReplyMessages(&command, 1, KN_NAME_DEBUG, B_INT32_TYPE, &value, sizeof(value));
  EXPECT_TRUE(command.IsEmpty());
}

// --- Posting replies -----------------------------------------------------

struct PostCase {
  const char* what;
  std::vector<const char*> onSuccess;
  std::vector<const char*> onFailure;
  // 1 picks the success templates and 0 the failure ones; with another number nothing is posted.
  int32 code;
  // Labels in posting order. The size doubles as the expected return value.
  std::vector<std::string> expected;
};

// Both posting functions run through this table, so they have to choose templates alike. The first
// letter of a label, s or f, tells which field a reply came from.
const PostCase kPostCases[] = {
    {"no templates", {}, {}, 1, {}},
    {"one success template", {"s"}, {"f"}, 1, {"s"}},
    {"three success templates, in order", {"s1", "s2", "s3"}, {}, 1, {"s1", "s2", "s3"}},
    {"failure picks the failure templates", {"s1", "s2"}, {"f1", "f2"}, 0, {"f1", "f2"}},
    {"failure without failure templates", {"s"}, {}, 0, {}},
    {"a code that is neither", {"s"}, {"f"}, 2, {}},
    {"a negative code", {"s"}, {"f"}, -1, {}},
};

TEST(knPostSystemReplyMessagesTest, PostsOneReplyPerTemplateWithFromAndRegarding) {
  KNNodeSpec regarding("child", "otherhost", 2996);
  for (const PostCase& c : kPostCases) {
    SCOPED_TRACE(c.what);
    RunningCollector node;
    BMessage command = Command(c.onSuccess, c.onFailure);
    int32 posted =
        knPostSystemReplyMessages(&command, c.code, &regarding, "/a/b", node.Messenger(), nullptr);
    // The return value counts the replies posted: 3 for s1, s2 and s3, and 0 for the codes 2 and
    // -1.
    EXPECT_EQ(static_cast<int32>(c.expected.size()), posted);
    std::vector<BMessage> replies = node->Collected();
    EXPECT_EQ(c.expected, Labels(replies));
    for (const BMessage& reply : replies) {
      EXPECT_EQ(kReplyCode, reply.what);
      EXPECT_STREQ("/a/b", reply.FindString(KN_NAME_FROM));
      type_code type = 0;
      // The subject is stored flattened under its own type code, from which FindFlat below
      // rebuilds an equal node spec.
      ASSERT_EQ(B_OK, reply.GetInfo(KN_NAME_REGARDING, &type));
      EXPECT_EQ(KN_NODESPEC_TYPE, type);
      KNNodeSpec about;
      ASSERT_EQ(B_OK, reply.FindFlat(KN_NAME_REGARDING, &about));
      EXPECT_TRUE(about == regarding);
      EXPECT_FALSE(reply.HasField(KN_NAME_CID));
    }
    // The command keeps its templates unchanged.
    for (const BMessage& reply : Templates(command, KN_NAME_ONSUCCESS)) {
      // Sender and subject belong on the copies. A template that picked them up would carry them
      // into a later posting.
      EXPECT_FALSE(reply.HasField(KN_NAME_FROM));
    }
  }
}

TEST(knPostSystemReplyMessagesTest, WithoutARegardingObjectOnlyFromIsAdded) {
  RunningCollector node;
  BMessage command = Command({"s1", "s2"}, {});
  // A null subject means leaving the field out, not adding an empty one.
  EXPECT_EQ(2, knPostSystemReplyMessages(&command, 1, nullptr, "/", node.Messenger(), nullptr));
  std::vector<BMessage> replies = node->Collected();
  ASSERT_EQ(2u, replies.size());
  for (const BMessage& reply : replies) {
    EXPECT_STREQ("/", reply.FindString(KN_NAME_FROM));
    EXPECT_FALSE(reply.HasField(KN_NAME_REGARDING));
    EXPECT_EQ(2, reply.CountNames(B_ANY_TYPE));  // "label" and "knFrom"
  }
}

TEST(knPostSystemReplyMessagesTest, WithStringRegarding) {
  for (const PostCase& c : kPostCases) {
    SCOPED_TRACE(c.what);
    RunningCollector node;
    BMessage command = Command(c.onSuccess, c.onFailure);
    // Same counts and labels as with a node spec; here the subject travels as a plain string
    // field.
    int32 posted = knPostSystemReplyMessagesWithString(&command, c.code, "Worker*", "/x",
                                                       node.Messenger(), nullptr);
    EXPECT_EQ(static_cast<int32>(c.expected.size()), posted);
    std::vector<BMessage> replies = node->Collected();
    EXPECT_EQ(c.expected, Labels(replies));
    for (const BMessage& reply : replies) {
      EXPECT_STREQ("/x", reply.FindString(KN_NAME_FROM));
      EXPECT_STREQ("Worker*", reply.FindString(KN_NAME_REGARDING));
    }
  }
  RunningCollector node;
  BMessage command = Command({"s"}, {});
  EXPECT_EQ(1, knPostSystemReplyMessagesWithString(&command, 1, nullptr, "/x", node.Messenger(),
                                                   nullptr));
  std::vector<BMessage> replies = node->Collected();
  ASSERT_EQ(1u, replies.size());
  EXPECT_FALSE(replies[0].HasField(KN_NAME_REGARDING));
}

// A node answering a message that came through a link sends its replies back
// by that stream: each gets that "knToCID" alone, whatever its template held.
TEST(knPostSystemReplyMessagesTest, ThroughAStreamEachReplyNamesItsConnectionOnly) {
  RunningCollector node;
  BMessage command = Command({"s1", "s2"}, {"f"});
  BMessage stale;
  ASSERT_EQ(B_OK, command.FindMessage(KN_NAME_ONSUCCESS, 1, &stale));
  stale.AddInt32(KN_NAME_TOCID, 3);
  // FindMessage gave a copy, so the edited template has to be put back, at the same index to keep
  // the order s1, s2.
  ASSERT_EQ(B_OK, command.ReplaceMessage(KN_NAME_ONSUCCESS, 1, &stale));
  // 17 is the connection the replies go back by. Template s2 already holds 3: appending would
  // leave two items with 3 found first, so the old value has to be replaced.
  EXPECT_EQ(2,
            knPostSystemReplyMessages(&command, 1, nullptr, "/t", node.Messenger(), nullptr, 17));
  EXPECT_EQ(1, knPostSystemReplyMessagesWithString(&command, 0, "r", "/t", node.Messenger(),
                                                   nullptr, 17));
  // One read covers both calls: two success replies, then the failure reply.
  const std::vector<BMessage> replies = node->Collected();
  EXPECT_EQ(std::vector<std::string>({"s1", "s2", "f"}), Labels(replies));
  for (const BMessage& reply : replies) {
    type_code type = 0;
    int32 count = 0;
    ASSERT_EQ(B_OK, reply.GetInfo(KN_NAME_TOCID, &type, &count));
    EXPECT_EQ(1, count);
    int32 cid = -1;
    EXPECT_EQ(B_OK, reply.FindInt32(KN_NAME_TOCID, &cid));
    EXPECT_EQ(17, cid);
  }
  // Without a stream the replies go by their own addresses alone.
  knPostSystemReplyMessages(&command, 1, nullptr, "/t", node.Messenger(), nullptr);
  const std::vector<BMessage> plain = node->Collected();
  ASSERT_EQ(2u, plain.size());
  // Had an earlier call written 17 into the command itself, the first template would carry it now.
  EXPECT_FALSE(plain[0].HasField(KN_NAME_TOCID));
  int32 cid = -1;
  EXPECT_EQ(B_OK, plain[1].FindInt32(KN_NAME_TOCID, &cid));
  EXPECT_EQ(3, cid) << "a template's own field stays";
}

TEST(knPostSystemReplyMessagesTest, TemplatesKeepTheirOwnFields) {
  RunningCollector node;
  BMessage command(B_MAKE_TYPE_CODE('c', 'm', 'n', 'd'));
  BMessage reply(kReplyCode);
  // Fields of the template's own, among them an address and a sorter name: posting adds to a reply
  // and must not overwrite these.
  reply.AddString(KN_NAME_TO, "/app");
  reply.AddString(KN_NAME_WHICHSORTER, "custom");
  reply.AddInt32("answer", 42);
  command.AddMessage(KN_NAME_ONSUCCESS, &reply);
  knPostSystemReplyMessages(&command, 1, nullptr, "/n", node.Messenger(), nullptr);
  std::vector<BMessage> replies = node->Collected();
  ASSERT_EQ(1u, replies.size());
  EXPECT_STREQ("/app", replies[0].FindString(KN_NAME_TO));
  EXPECT_STREQ("custom", replies[0].FindString(KN_NAME_WHICHSORTER));
  int32 answer = 0;
  EXPECT_EQ(B_OK, replies[0].FindInt32("answer", &answer));
  EXPECT_EQ(42, answer);
}

TEST(knPostSystemReplyMessagesTest, ResultValuesAddedBeforehandTravelWithTheReplies) {
  RunningCollector node;
  BMessage command = Command({"s1", "s2"}, {"f"});
  const int32 level = 3;
  // Has to come before posting, because a reply is a copy of its template as it stands at that
  // moment.
  AddToReplyMessages(&command, 1, KN_NAME_DEBUG, B_INT32_TYPE, &level, sizeof(level));
  knPostSystemReplyMessages(&command, 1, nullptr, "/", node.Messenger(), nullptr);
  std::vector<BMessage> replies = node->Collected();
  ASSERT_EQ(2u, replies.size());
  for (const BMessage& reply : replies) {
    int32 value = 0;
    EXPECT_EQ(B_OK, reply.FindInt32(KN_NAME_DEBUG, &value));
    EXPECT_EQ(3, value);
  }
}

TEST(knPostSystemReplyMessagesTest, AFailedPostIsReportedAndTheRestGoOn) {
  BMessage command = Command({"s1", "s2", "s3"}, {});
  std::vector<std::string> lines;
  // Storing the line in a std::string copies the text, so nothing depends on the pointer after the
  // callback returns.
  auto report = [&lines](const char* line) { lines.push_back(line); };
  // A default-constructed messenger has no target, so sending through it fails.
  BMessenger nowhere;
  // Three failures give three lines and a result of 0: the loop goes on after a failure and counts
  // just the replies that went out.
  EXPECT_EQ(0, knPostSystemReplyMessages(&command, 1, nullptr, "/", nowhere, report));
  EXPECT_EQ(
      std::vector<std::string>(3, "PostSystemReplyMessages:  Error sending message to myself?\n"),
      lines);
  // The list serves both calls. The second one must put its own function name into the lines.
  lines.clear();
  EXPECT_EQ(0, knPostSystemReplyMessagesWithString(&command, 1, "r", "/", nowhere, report));
  EXPECT_EQ(std::vector<std::string>(
                3, "PostSystemReplyMessagesWithString:  Error sending message to myself?\n"),
            lines);
}

TEST(knPostSystemReplyMessagesTest, NoMessageNoReplies) {
  RunningCollector node;
  // The messenger is valid here, so the null command alone accounts for the result of 0.
  EXPECT_EQ(0, knPostSystemReplyMessages(nullptr, 1, nullptr, "/", node.Messenger(), nullptr));
  EXPECT_TRUE(node->Collected().empty());
}

}  // namespace
