/*
 * Checks that a node spec keeps apart what it stores and what it reports. A missing node name is
 * answered with the host name, and the port reads as 0 until a host is set, although the stored
 * port is kept underneath. Equality, validity and printing work on these effective values, while
 * the spec message takes no part in equality and has to be compared separately. For that, and for
 * the flat form, the helpers turn specs and messages into bytes and list the fields that
 * MakeFlatMessage wrote.
 */
#include <KNNodeSpec.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

BMessage Payload(const char* password) {
  BMessage message(B_MAKE_TYPE_CODE('p', 'y', 'l', 'd'));
  message.AddString("password", password);
  message.AddInt32("count", 3);
  return message;
}

std::vector<char> FlatBytes(const BFlattenable& record) {
  std::vector<char> bytes(record.FlattenedSize());
  EXPECT_EQ(record.Flatten(bytes.data(), bytes.size()), B_OK);
  return bytes;
}

// Flat bytes serve as a content comparison: they cover the what-code as well as the names, order
// and values of the fields.
std::vector<char> FlatBytes(const BMessage& message) {
  std::vector<char> bytes(message.FlattenedSize());
  EXPECT_EQ(message.Flatten(bytes.data(), bytes.size()), B_OK);
  return bytes;
}

// Field names of a message in the order they were added.
std::vector<std::string> FieldOrder(const BMessage& message) {
  std::vector<std::string> names;
  const char* name;
  type_code type;
  // GetInfo fails once the index is past the last field, which ends the loop.
  for (int32 i = 0; message.GetInfo(B_ANY_TYPE, i, &name, &type) == B_OK; i++)
    names.push_back(name);
  return names;
}

// Whether the node spec still holds what it did: names, stored port and spec message.
void ExpectSame(const KNNodeSpec& spec, const KNNodeSpec& expected) {
  // Equality ignores the spec message, so the flat bytes of both messages are compared as well.
  EXPECT_EQ(spec, expected);
  EXPECT_STREQ(spec.GetNodeName(), expected.GetNodeName());
  EXPECT_STREQ(spec.GetHostName(), expected.GetHostName());
  EXPECT_EQ(FlatBytes(spec.GetConstSpecMessage()), FlatBytes(expected.GetConstSpecMessage()));
}

TEST(KNNodeSpec, DefaultSpecIsEmptyAndLocal) {
  KNNodeSpec spec;
  EXPECT_STREQ(spec.GetNodeName(), "");
  EXPECT_STREQ(spec.GetHostName(), "");
  EXPECT_EQ(spec.GetPortNumber(), 0u);
  EXPECT_FALSE(spec.IsNodeNameValid());
  EXPECT_TRUE(spec.GetConstSpecMessage().IsEmpty());
  // The stored port shows once a host is set.
  spec.SetHostName("h");
  // 2958 is the port a spec holds if none is given; it read as 0 before only because no host was
  // set.
  EXPECT_EQ(spec.GetPortNumber(), 2958u);
}

TEST(KNNodeSpec, ConstructorsSetWhatTheyAreGiven) {
  const BMessage payload = Payload("pw");
  struct Case {
    const char* label;
    KNNodeSpec spec;
    const char* node;
    const char* host;
    uint32 port;
    bool hasPayload;
  };
  // In the "host only" row the node name falls back to the host. In the "nulls" row there is
  // nothing to fall back to, and port 9 is hidden because there is no host. Rows that give no port
  // expect 2958 with a host and 0 without.
  const Case cases[] = {
      {"name", KNNodeSpec("n"), "n", "", 0, false},
      {"name+message", KNNodeSpec("n", payload), "n", "", 0, true},
      {"name+host", KNNodeSpec("n", "h"), "n", "h", 2958, false},
      {"name+host+message", KNNodeSpec("n", "h", payload), "n", "h", 2958, true},
      {"name+host+port", KNNodeSpec("n", "h", 7), "n", "h", 7, false},
      {"all four", KNNodeSpec("n", "h", 7, payload), "n", "h", 7, true},
      {"host only", KNNodeSpec(nullptr, "h", 9), "h", "h", 9, false},
      {"nulls", KNNodeSpec(nullptr, nullptr, 9), "", "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_STREQ(c.spec.GetNodeName(), c.node);
    EXPECT_STREQ(c.spec.GetHostName(), c.host);
    EXPECT_EQ(c.spec.GetPortNumber(), c.port);
    if (c.hasPayload)
      EXPECT_EQ(FlatBytes(c.spec.GetConstSpecMessage()), FlatBytes(payload));
    else
      EXPECT_TRUE(c.spec.GetConstSpecMessage().IsEmpty());
  }
}

TEST(KNNodeSpec, KeepsPrivateCopiesOfItsStrings) {
  char name[] = "node";
  char host[] = "host";
  KNNodeSpec spec(name, host);
  name[0] = 'X';
  host[0] = 'X';
  EXPECT_STREQ(spec.GetNodeName(), "node");
  EXPECT_STREQ(spec.GetHostName(), "host");

  // Setting a name to the node spec's own current text must not read freed memory.
  spec.SetNodeName(spec.GetNodeName());
  spec.SetHostName(spec.GetHostName());
  EXPECT_STREQ(spec.GetNodeName(), "node");
  EXPECT_STREQ(spec.GetHostName(), "host");

  // Null unsets a name. Without a node name the host name answers; once that is unset too, the
  // result is an empty string rather than null and the port reads 0.
  spec.SetNodeName(nullptr);
  EXPECT_STREQ(spec.GetNodeName(), "host");
  spec.SetHostName(nullptr);
  EXPECT_STREQ(spec.GetNodeName(), "");
  EXPECT_EQ(spec.GetPortNumber(), 0u);
}

TEST(KNNodeSpec, PortIsStoredWithoutAHostButOnlyEffectiveWithOne) {
  KNNodeSpec spec("n");
  spec.SetPortNumber(4000);
  EXPECT_EQ(spec.GetPortNumber(), 0u);
  spec.SetHostName("h");
  EXPECT_EQ(spec.GetPortNumber(), 4000u);
}

TEST(KNNodeSpec, EqualityUsesEffectiveValuesOnly) {
  struct Case {
    const char* label;
    KNNodeSpec a;
    KNNodeSpec b;
    bool equal;
  };
  // KNNodeSpec("x") reports an empty host and port 0, while KNNodeSpec(nullptr, "x") reports host
  // x and port 2958, so they differ although both node names read x.
  const Case cases[] = {
      {"host-only spec takes its host as node name", KNNodeSpec(nullptr, "h", 5),
       KNNodeSpec("h", "h", 5), true},
      {"node name x is not host name x", KNNodeSpec("x"), KNNodeSpec(nullptr, "x"), false},
      {"spec messages are not compared", KNNodeSpec("n", "h", 1, Payload("a")),
       KNNodeSpec("n", "h", 1, Payload("b")), true},
      {"ports differ", KNNodeSpec("n", "h", 1), KNNodeSpec("n", "h", 2), false},
      {"stored ports of local nodes do not count", KNNodeSpec("n", nullptr, 1),
       KNNodeSpec("n", nullptr, 2), true},
      {"node names differ", KNNodeSpec("n", "h"), KNNodeSpec("m", "h"), false},
      {"host names differ", KNNodeSpec("n", "h"), KNNodeSpec("n", "g"), false},
      {"names compare byte-wise", KNNodeSpec("N"), KNNodeSpec("n"), false},
      {"two defaults", KNNodeSpec(), KNNodeSpec(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

TEST(KNNodeSpec, NodeNameValidity) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The limit is 511 bytes without the terminating zero. Only the exact names "." and ".." are
  // refused for their dots, so "..." and ".a" pass, whereas a slash is refused at the start,
  // middle or end.
  const Case cases[] = {
      {"a", true},
      {"...", true},
      {".a", true},
      {"a b", true},
      {std::string(511, 'x'), true},
      {std::string(512, 'x'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"/", false},
      {"a/b", false},
      {"/a", false},
      {"a/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size() > 20 ? std::to_string(c.name.size()) + " bytes" : c.name);
    EXPECT_EQ(KNNodeSpec(c.name.c_str()).IsNodeNameValid(), c.valid);
    // A spec without a node name is judged by its host name.
    EXPECT_EQ(KNNodeSpec(nullptr, c.name.c_str()).IsNodeNameValid(), c.valid);
  }
}

TEST(KNNodeSpec, CopyAndAssignmentCopyAllFourMembers) {
  KNNodeSpec original("n", "h", 77, Payload("secret"));
  KNNodeSpec copied(original);
  ExpectSame(copied, original);

  KNNodeSpec assigned("other", "elsewhere", 1, Payload("x"));
  assigned = original;
  ExpectSame(assigned, original);

  // Assigning a default spec leaves both names unset again.
  assigned = KNNodeSpec();
  EXPECT_STREQ(assigned.GetNodeName(), "");
  EXPECT_EQ(assigned.GetPortNumber(), 0u);
  EXPECT_TRUE(assigned.GetConstSpecMessage().IsEmpty());
  // Without a host the port read 0 whatever was stored. Setting one shows that the earlier 77 was
  // replaced by 2958, and the node name following the host shows that it is unset.
  assigned.SetHostName("h");
  EXPECT_EQ(assigned.GetPortNumber(), 2958u);
  EXPECT_STREQ(assigned.GetNodeName(), "h");

  // Source and target are one object, so the result is compared with a freshly built spec;
  // comparing it with itself would prove nothing.
  KNNodeSpec& self = original;
  original = self;
  ExpectSame(original, KNNodeSpec("n", "h", 77, Payload("secret")));
}

TEST(KNNodeSpec, SpecMessageCanBeChangedInPlace) {
  KNNodeSpec spec("n");
  // GetSpecMessage hands out the spec's own message, so a change made through it needs no setter
  // call.
  spec.GetSpecMessage().AddString("password", "pw");
  EXPECT_STREQ(spec.GetConstSpecMessage().FindString("password"), "pw");
}

TEST(KNNodeSpec, FlatMessageHoldsOnlyTheSetFieldsInOrder) {
  struct Case {
    const char* label;
    KNNodeSpec spec;
    std::vector<std::string> fields;
  };
  // Unset names leave no field, and the port is written only along with a host. The spec message
  // is written even if it is empty.
  const Case cases[] = {
      {"default", KNNodeSpec(), {"knSpecMessage"}},
      {"node only", KNNodeSpec("n"), {"knNodeName", "knSpecMessage"}},
      {"host only", KNNodeSpec(nullptr, "h"), {"knHostName", "knPortNum", "knSpecMessage"}},
      {"both", KNNodeSpec("n", "h", 3), {"knNodeName", "knHostName", "knPortNum", "knSpecMessage"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts with a foreign what-code and an extra field. MakeFlatMessage has to replace the whole
    // content, or "stale" would turn up in the field list.
    BMessage out(1234);
    out.AddString("stale", "value");
    c.spec.MakeFlatMessage(out);
    EXPECT_EQ(out.what, (uint32)KN_NODESPEC_TYPE);
    EXPECT_EQ(FieldOrder(out), c.fields);

    // The flattened spec is that very message.
    BMessage unflattened;
    std::vector<char> bytes = FlatBytes(c.spec);
    ASSERT_EQ(unflattened.Unflatten(bytes.data(), bytes.size()), B_OK);
    EXPECT_EQ(unflattened.what, (uint32)KN_NODESPEC_TYPE);
    EXPECT_EQ(FieldOrder(unflattened), c.fields);
    EXPECT_EQ((size_t)c.spec.FlattenedSize(), FlatBytes(out).size());
  }
  BMessage out;
  KNNodeSpec("n", "h", 3).MakeFlatMessage(out);
  int32 port = 0;
  // The cases above look only at field names and order, so the port's value and its int32 type are
  // checked here.
  EXPECT_EQ(out.FindInt32("knPortNum", &port), B_OK);
  EXPECT_EQ(port, 3);
}

TEST(KNNodeSpec, RoundTripsThroughItsFlatForm) {
  const KNNodeSpec specs[] = {
      KNNodeSpec(),
      KNNodeSpec("n"),
      KNNodeSpec(nullptr, "h", 5),
      KNNodeSpec("n", "h", 65535, Payload("pw")),
  };
  for (const KNNodeSpec& spec : specs) {
    SCOPED_TRACE(spec.GetNodeName());
    std::vector<char> bytes = FlatBytes(spec);
    // The target holds other values first, so whatever the flat form leaves out must be reset
    // rather than kept. The default spec, which writes no names and no port, depends on this.
    KNNodeSpec back("junk", "junkhost", 1, Payload("old"));
    ASSERT_EQ(back.Unflatten(KN_NODESPEC_TYPE, bytes.data(), bytes.size()), B_OK);
    ExpectSame(back, spec);
  }
}

TEST(KNNodeSpec, UnflattenedLocalSpecKeepsTheUnsetPort) {
  // Port 1234 is not written, since there is no host. Once a host is set the result must be 2958,
  // neither 1234 nor the 99 that the target held before.
  std::vector<char> bytes = FlatBytes(KNNodeSpec("n", nullptr, 1234));
  KNNodeSpec back(nullptr, "h", 99);
  ASSERT_EQ(back.Unflatten(KN_NODESPEC_TYPE, bytes.data(), bytes.size()), B_OK);
  EXPECT_EQ(back.GetPortNumber(), 0u);
  back.SetHostName("h");
  EXPECT_EQ(back.GetPortNumber(), 2958u);
}

TEST(KNNodeSpec, PortWithoutHostInAFlatMessageIsIgnored) {
  BMessage flat(0);  // the what-code of the flat message does not matter
  flat.AddString("knNodeName", "n");
  // Built by hand, because MakeFlatMessage writes no port without a host. The message also lacks
  // knSpecMessage, which gives an empty spec message instead of an error.
  flat.AddInt32("knPortNum", 4444);
  std::vector<char> bytes = FlatBytes(flat);

  KNNodeSpec spec;
  ASSERT_EQ(spec.Unflatten(KN_NODESPEC_TYPE, bytes.data(), bytes.size()), B_OK);
  EXPECT_STREQ(spec.GetNodeName(), "n");
  spec.SetHostName("h");
  EXPECT_EQ(spec.GetPortNumber(), 2958u);
  EXPECT_TRUE(spec.GetConstSpecMessage().IsEmpty());
}

TEST(KNNodeSpec, RefusedUnflattenLeavesTheSpecAlone) {
  const KNNodeSpec original("keep", "host", 42, Payload("pw"));
  const std::vector<char> valid = FlatBytes(KNNodeSpec("other", "elsewhere", 7, Payload("x")));

  // One spec goes through all the refused calls, so Unflatten must finish its checks before it
  // changes a member; a partial update would show in the next comparison.
  KNNodeSpec spec(original);
  // The bytes are a valid node spec, so the wrong type code alone causes the refusal.
  EXPECT_EQ(spec.Unflatten(KN_FLAVOR_TYPE, valid.data(), valid.size()), B_ERROR);
  ExpectSame(spec, original);

  // Every cut of a valid flat form is refused, reading only the bytes given.
  for (size_t length = 0; length < valid.size(); length++) {
    SCOPED_TRACE(length);
    std::vector<char> cut(valid.begin(), valid.begin() + length);
    // Any result but B_OK counts as a refusal here; the test fixes no particular error code.
    EXPECT_NE(spec.Unflatten(KN_NODESPEC_TYPE, cut.data(), cut.size()), B_OK);
    ExpectSame(spec, original);
  }

  std::vector<char> garbage(64, '\x5a');
  EXPECT_NE(spec.Unflatten(KN_NODESPEC_TYPE, garbage.data(), garbage.size()), B_OK);
  EXPECT_NE(spec.Unflatten(KN_NODESPEC_TYPE, nullptr, 0), B_OK);
  ExpectSame(spec, original);
}

TEST(KNNodeSpec, FlattenRefusesABufferTooSmall) {
  KNNodeSpec spec("n", "h", 1, Payload("pw"));
  std::vector<char> small(spec.FlattenedSize() - 1);
  EXPECT_NE(spec.Flatten(small.data(), small.size()), B_OK);
}

TEST(KNNodeSpec, PrintsItsEffectiveValuesAndSpecMessage) {
  struct Case {
    KNNodeSpec spec;
    const char* firstLine;
  };
  const Case cases[] = {
      {KNNodeSpec("n", "h", 12), "KNNodeSpec:  nodename=[n], hostname=[h], portNum=[12]\n"},
      {KNNodeSpec(), "KNNodeSpec:  nodename=[], hostname=[], portNum=[0]\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    c.spec.PrintToStream();
    std::string out = testing::internal::GetCapturedStdout();
    std::string header = std::string(c.firstLine) + "KNNodeSpec:  SpecMessage is:\n";
    EXPECT_EQ(out.substr(0, header.size()), header);

    // The rest of the output must equal what the message prints by itself. GoogleTest allows one
    // stdout capture at a time, so the first is read back before this one starts.
    testing::internal::CaptureStdout();
    c.spec.GetConstSpecMessage().PrintToStream();
    EXPECT_EQ(out.substr(header.size()), testing::internal::GetCapturedStdout());
  }
}

}  // namespace
