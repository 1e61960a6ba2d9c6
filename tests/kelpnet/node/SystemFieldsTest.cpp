// The summary of the steering fields a message holds: every one found
// wherever it stands and whatever its type, nothing else taken for one.
#include <KelpnetDefs.h>
#include <Message.h>
#include <gtest/gtest.h>
#include <knSystemFields.h>

#include <string>
#include <vector>

namespace {

using Field = knSystemFields::Field;

// The order here is the order of every result of Summarised, so the expected vectors below must
// list their fields the same way.
const Field kAll[] = {knSystemFields::kCID,         knSystemFields::kToCID,
                      knSystemFields::kWhichSorter, knSystemFields::kWhenDone,
                      knSystemFields::kTagRef,      knSystemFields::kOnSuccess,
                      knSystemFields::kToWorkers};

// The fields the summary says the message may hold.
std::vector<Field> Summarised(const BMessage& message) {
  // Asks one summary about each field in turn. The tests compare the whole result, so a field
  // reported without being there fails them just as a missed one does.
  const knSystemFields fields(message);
  std::vector<Field> found;
  for (Field field : kAll)
    if (fields.MayHave(field)) found.push_back(field);
  return found;
}

TEST(SystemFieldsTest, FindsEachFieldAsNodesUseIt) {
  const BMessage reply(B_MAKE_TYPE_CODE('r', 'p', 'l', 'y'));
  struct Case {
    const char* name;
    Field field;
    // A plain function pointer: the lambdas below capture nothing and so convert to it. They share
    // one signature, though only messageField uses the last argument.
    void (*add)(BMessage&, const char*, const BMessage&);
  };
  auto int32Field = [](BMessage& m, const char* name, const BMessage&) { m.AddInt32(name, 7); };
  auto stringField = [](BMessage& m, const char* name, const BMessage&) { m.AddString(name, "w"); };
  auto messageField = [](BMessage& m, const char* name, const BMessage& r) {
    m.AddMessage(name, &r);
  };
  const Case cases[] = {
      {KN_NAME_CID, knSystemFields::kCID, int32Field},
      {KN_NAME_TOCID, knSystemFields::kToCID, int32Field},
      {KN_NAME_WHICHSORTER, knSystemFields::kWhichSorter, stringField},
      {KN_NAME_WHENDONE, knSystemFields::kWhenDone, messageField},
      {KN_NAME_TAGREF, knSystemFields::kTagRef, int32Field},
      {KN_NAME_ONSUCCESS, knSystemFields::kOnSuccess, messageField},
      {KN_NAME_TOWORKERS, knSystemFields::kToWorkers, stringField},
  };
  for (const Case& c : cases) {
    BMessage message(1);
    // Neither "knTo" nor the payload is a summarised field. With both present in each case, the
    // result must still hold exactly the one field added next.
    message.AddString(KN_NAME_TO, "a/b");
    message.AddString("payload", "p");
    c.add(message, c.name, reply);
    EXPECT_EQ(Summarised(message), std::vector<Field>{c.field}) << c.name;
  }
}

TEST(SystemFieldsTest, AFieldOfAnotherTypeStillCounts) {
  // The look-up the summary lets through then fails on the type, as it
  // would without the summary.
  BMessage message(1);
  // Both fields hold the wrong type on purpose: text where the nodes use a number, and a number
  // where they use text.
  message.AddString(KN_NAME_CID, "not a number");
  message.AddInt32(KN_NAME_TOWORKERS, 3);
  EXPECT_EQ(Summarised(message),
            (std::vector<Field>{knSystemFields::kCID, knSystemFields::kToWorkers}));
}

TEST(SystemFieldsTest, NamesThatOnlyLookAlikeAreNotTakenForFields) {
  BMessage message(1);
  // Covers names cut short, names that run on, other letter case and a wrong beginning. "knTo" is
  // a real field, but not one the summary tracks.
  for (const char* name : {"k", "kn", "knT", "knTo", "knToC", "knCIDs", "knCI", "CID", "knto",
                           "KNCID", "knWhenDon", "knOnSuccessful", "xknTagRef"})
    message.AddInt32(name, 1);
  EXPECT_TRUE(Summarised(message).empty());
  // A message with no fields at all must give an empty summary.
  EXPECT_TRUE(Summarised(BMessage()).empty());
}

// One field stands after 40 others and the second after all 80, so a scan that stops early or at
// its first hit fails. The sorter was added last but is expected first, because results follow
// kAll and not the message.
TEST(SystemFieldsTest, FindsFieldsBehindManyOthers) {
  BMessage message(1);
  for (int i = 0; i < 40; i++) message.AddInt32(("user" + std::to_string(i)).c_str(), i);
  message.AddInt32(KN_NAME_TAGREF, 1);
  for (int i = 40; i < 80; i++) message.AddInt32(("user" + std::to_string(i)).c_str(), i);
  message.AddString(KN_NAME_WHICHSORTER, "wildpath");
  EXPECT_EQ(Summarised(message),
            (std::vector<Field>{knSystemFields::kWhichSorter, knSystemFields::kTagRef}));
}

}  // namespace
