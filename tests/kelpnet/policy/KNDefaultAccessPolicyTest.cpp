// The default access policy: parameters read from strings, its archive and
// the round trip through it, the password check and what it prints.
#include <Archivable.h>
#include <KNDefaultAccessPolicy.h>
#include <KNDistributableObject.h>
#include <KNNodeSpec.h>
#include <KelpnetDefs.h>
#include <Message.h>
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

namespace {

// Compared byte for byte with what OnServerStartup prints, so the opening newline, the double
// spaces and the two newlines at the end are all part of the expected text.
const char kNoPasswordWarning[] =
    "\n= Warning, you didn't specify a password.  That means\n"
    "  ANYBODY could connect to your machine and do mean things\n"
    "  like delete all your files!  If you are not on an isolated,\n"
    "  trusted network, you might want to restart this server with\n"
    "  the password=<whatever> command line argument.\n\n";

// What a policy says about its five settings, read through its interface
// only. `password` is what its listening spec asks callers for.
struct Settings {
  // The spec's port number is unsigned; SettingsOf casts it to int32 so that it compares with
  // signed expectations such as INT32_MAX.
  int32 port;
  int32 debugLevel;
  // Kept apart from the text because an empty password and no password both give "" below, yet the
  // policy treats them differently.
  bool hasPassword;
  std::string password;
  int32 threadPriority;
  int32 transmissionEncoding;
};

// Takes a plain reference because GetListeningLocation is not a const operation of the policy
// interface.
Settings SettingsOf(KNDefaultAccessPolicy& policy) {
  // The spec must stay a named local: the pointer that FindString hands out refers to its message,
  // and it is copied into a std::string only in the return statement.
  KNNodeSpec location = policy.GetListeningLocation();
  const char* password = nullptr;
  // FindString fails both for a missing field and for one that is not a string, so either counts
  // as no password.
  bool hasPassword = location.GetConstSpecMessage().FindString("password", &password) == B_OK;
  return Settings{static_cast<int32>(location.GetPortNumber()),
                  policy.GetDefaultDebugLevel(),
                  hasPassword,
                  hasPassword ? password : "",
                  policy.GetDefaultThreadPriority(),
                  policy.GetDefaultTransmissionEncoding()};
}

// Uses EXPECT rather than ASSERT, so one run reports every setting that differs instead of
// stopping at the first.
void ExpectSettings(const Settings& expected, KNDefaultAccessPolicy& policy) {
  Settings actual = SettingsOf(policy);
  EXPECT_EQ(expected.port, actual.port);
  EXPECT_EQ(expected.debugLevel, actual.debugLevel);
  EXPECT_EQ(expected.hasPassword, actual.hasPassword);
  EXPECT_EQ(expected.password, actual.password);
  EXPECT_EQ(expected.threadPriority, actual.threadPriority);
  EXPECT_EQ(expected.transmissionEncoding, actual.transmissionEncoding);
}

// A policy built from an archive holding the given string fields, in order;
// returns what it printed while being built.
std::string BuildFromStrings(const std::vector<std::pair<const char*, const char*>>& fields,
                             std::unique_ptr<KNDefaultAccessPolicy>* policy) {
  // This archive is destroyed on return while the policy lives on, so whatever a test reads
  // afterwards must come from the policy's own copies.
  BMessage archive;
  // Adding under a name already present appends a value to that field instead of replacing it.
  // Port "1000" followed by port "2000" is therefore one field with two values, the first at index
  // 0.
  for (const auto& field : fields) archive.AddString(field.first, field.second);
  // Capture spans the constructor alone, so warnings given while reading the fields are returned
  // and nothing printed later is mixed in.
  testing::internal::CaptureStdout();
  policy->reset(new KNDefaultAccessPolicy(&archive));
  return testing::internal::GetCapturedStdout();
}

// Builds what a caller presents to OkayToAcceptConnection. Each entry becomes one more value of a
// single "password" field, in order, and an empty list leaves the field out altogether. Because
// c_str() ends at the first zero byte, items with inner zeros have to be added with AddData
// instead.
KNNodeSpec IdentityWithPasswords(const std::vector<std::string>& passwords) {
  BMessage specMessage;
  for (const std::string& password : passwords) {
    specMessage.AddString("password", password.c_str());
  }
  return KNNodeSpec("caller", "somehost", 4000, specMessage);
}

// The names of the archive's fields, in the order they were added.
std::vector<std::string> FieldNames(const BMessage& archive) {
  std::vector<std::string> names;
  const char* name;
  type_code type;
  // Asking by index with B_ANY_TYPE visits fields of every type; the first index past the last
  // field returns an error and ends the loop.
  for (int32 i = 0; archive.GetInfo(B_ANY_TYPE, i, &name, &type) == B_OK; i++) {
    names.push_back(name);
  }
  return names;
}

// Returns a marker instead of "" for a field that is missing or not a string, so a test can tell
// an absent field from an empty one.
std::string StringField(const BMessage& archive, const char* name) {
  const char* value = nullptr;
  if (archive.FindString(name, &value) != B_OK) return "<absent>";
  return value;
}

// A null archive must be accepted by the constructor and give the same defaults as an archive
// without fields.
TEST(KNDefaultAccessPolicyTest, EmptyArchiveGivesTheDefaults) {
  BMessage empty;
  KNDefaultAccessPolicy fromEmpty(&empty);
  // The values follow the order of Settings: port, debug level, password present, password text,
  // thread priority, encoding.
  ExpectSettings({2958, 0, false, "", 10, static_cast<int32>(KN_ENCODING_NONE)}, fromEmpty);
  KNDefaultAccessPolicy fromNothing(nullptr);
  ExpectSettings({2958, 0, false, "", 10, static_cast<int32>(KN_ENCODING_NONE)}, fromNothing);
}

// Reading from an archive is lenient. Leading blanks and a sign are accepted, reading stops at the
// first character that is not a digit, and text without leading digits gives 0 instead of the
// default. ReadsParameter is the strict counterpart, tested further down.
TEST(KNDefaultAccessPolicyTest, NumbersAreReadAsDecimalIntegers) {
  struct Case {
    const char* field;
    const char* text;
    int32 expected;
  };
  // "  42abc" skips the blanks, reads 42 and stops at the a; "0x10" stops at the x and leaves 0.
  // 99999999999 is beyond 2147483647 and is held at that limit, with the same at the negative end.
  // For "debug" the exact word "true" means 1, so "TRUE" and "true " fall through to number
  // reading and give 0.
  const Case cases[] = {
      {"port", "2996", 2996},
      {"port", "x", 0},
      {"port", "", 0},
      {"port", "  42abc", 42},
      {"port", "+7", 7},
      {"port", "0x10", 0},
      {"port", "99999999999", INT32_MAX},
      {"debug", "true", 1},
      {"debug", "2", 2},
      {"debug", "TRUE", 0},
      {"debug", "true ", 0},
      {"debug", "0", 0},
      {"priority", "15", 15},
      {"priority", "-3", -3},
      {"priority", "-99999999999", INT32_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=\"" + c.text + "\"");
    std::unique_ptr<KNDefaultAccessPolicy> policy;
    // Text that does not parse passes silently here; an unknown encoding name, by contrast, prints
    // a warning.
    EXPECT_EQ("", BuildFromStrings({{c.field, c.text}}, &policy));
    Settings settings = SettingsOf(*policy);
    // The names are wrapped in std::string because == on two const char pointers would compare
    // addresses, not text.
    int32 read = std::string(c.field) == "port"    ? settings.port
                 : std::string(c.field) == "debug" ? settings.debugLevel
                                                   : settings.threadPriority;
    EXPECT_EQ(c.expected, read);
  }
}

// "zlib" and "zliblight" are two names for one encoding; the other names map one to one.
TEST(KNDefaultAccessPolicyTest, EncodingNamesAreRead) {
  struct Case {
    const char* name;
    uint32 expected;
  };
  const Case cases[] = {
      {"none", KN_ENCODING_NONE},
      {"batch", KN_ENCODING_BATCH},
      {"zlib", KN_ENCODING_ZLIBLIGHT},
      {"zliblight", KN_ENCODING_ZLIBLIGHT},
      {"zlibmedium", KN_ENCODING_ZLIBMEDIUM},
      {"zlibheavy", KN_ENCODING_ZLIBHEAVY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<KNDefaultAccessPolicy> policy;
    EXPECT_EQ("", BuildFromStrings({{"encoding", c.name}}, &policy));
    EXPECT_EQ(static_cast<int32>(c.expected), policy->GetDefaultTransmissionEncoding());
  }
}

// Names must match exactly: other case, an empty string and a trailing blank are all unknown. The
// warning puts the name in brackets, which makes an empty or blank-ended name visible.
TEST(KNDefaultAccessPolicyTest, UnknownEncodingNameWarnsAndKeepsTheDefault) {
  for (const char* name : {"fast", "ZLIB", "", "none "}) {
    SCOPED_TRACE(name);
    std::unique_ptr<KNDefaultAccessPolicy> policy;
    std::string printed = BuildFromStrings({{"encoding", name}, {"port", "77"}}, &policy);
    EXPECT_EQ(
        std::string("KNDefaultAccessPolicy:  Warning, unknown encoding name [") + name + "]\n",
        printed);
    EXPECT_EQ(static_cast<int32>(KN_ENCODING_NONE), policy->GetDefaultTransmissionEncoding());
    EXPECT_EQ(77, SettingsOf(*policy).port);  // the other fields are still read
  }
}

// Later values of a field are passed over even when they differ in kind: the second encoding,
// "fast", is not a known name, yet the policy ends up with batch from the first.
TEST(KNDefaultAccessPolicyTest, OnlyTheFirstStringOfEachFieldCounts) {
  std::unique_ptr<KNDefaultAccessPolicy> policy;
  BuildFromStrings({{"port", "1000"},
                    {"port", "2000"},
                    {"password", "first"},
                    {"password", "second"},
                    {"encoding", "batch"},
                    {"encoding", "fast"}},
                   &policy);
  ExpectSettings({1000, 0, true, "first", 10, static_cast<int32>(KN_ENCODING_BATCH)}, *policy);
}

// The fields exist under the right names but hold int32 values. Since the policy looks for
// strings, it finds none and keeps each default, so port stays 2958 and not 1234.
TEST(KNDefaultAccessPolicyTest, FieldsOfAnotherTypeAreIgnored) {
  BMessage archive;
  archive.AddInt32("port", 1234);
  archive.AddInt32("debug", 1);
  archive.AddInt32("password", 5);
  KNDefaultAccessPolicy policy(&archive);
  ExpectSettings({2958, 0, false, "", 10, static_cast<int32>(KN_ENCODING_NONE)}, policy);
}

TEST(KNDefaultAccessPolicyTest, ConstructorCopiesThePassword) {
  char password[] = "bluefinch";
  KNDefaultAccessPolicy policy(2996, 1, password, 12, KN_ENCODING_BATCH);
  // If the policy had kept the caller's pointer, its password would now read "Xluefinch" and both
  // checks below would fail.
  password[0] = 'X';
  KNNodeSpec identity = IdentityWithPasswords({"bluefinch"});
  EXPECT_TRUE(policy.OkayToAcceptConnection(identity));
  ExpectSettings({2996, 1, true, "bluefinch", 12, static_cast<int32>(KN_ENCODING_BATCH)}, policy);
}

TEST(KNDefaultAccessPolicyTest, ArchiveWritesTheFieldsAsStringsInOrder) {
  KNDefaultAccessPolicy policy(2996, 3, "pw", 15, KN_ENCODING_ZLIBHEAVY);
  BMessage archive;
  ASSERT_EQ(B_OK, policy.Archive(&archive, true));
  // The order is part of the expectation: the first two fields come from the base class, and the
  // policy's own follow. A new field that is written unconditionally, or a changed order, breaks
  // this list and the ones in the tests below.
  EXPECT_EQ((std::vector<std::string>{"class", "knAddOnSpec", "port", "debug", "password",
                                      "priority", "encoding"}),
            FieldNames(archive));
  // validate_instantiation looks for the given class name in the archive, which is what lets
  // Instantiate accept it later.
  EXPECT_TRUE(validate_instantiation(&archive, "KNDefaultAccessPolicy"));
  type_code type = 0;
  ASSERT_EQ(B_OK, archive.GetInfo(KN_NAME_ADDONSPEC, &type));
  EXPECT_EQ(KN_FILESPEC_TYPE, type);
  EXPECT_EQ("2996", StringField(archive, "port"));
  EXPECT_EQ("3", StringField(archive, "debug"));
  EXPECT_EQ("pw", StringField(archive, "password"));
  EXPECT_EQ("15", StringField(archive, "priority"));
  EXPECT_EQ("zlibheavy", StringField(archive, "encoding"));
}

// An encoding code without a name is written as "<error>", and 0 is such a code: it is not the
// same as KN_ENCODING_NONE, which is written as "none".
TEST(KNDefaultAccessPolicyTest, ArchiveOmitsAMissingPasswordAndNamesEachEncoding) {
  struct Case {
    int32 code;
    const char* name;
  };
  const Case cases[] = {
      {static_cast<int32>(KN_ENCODING_NONE), "none"},
      {static_cast<int32>(KN_ENCODING_BATCH), "batch"},
      {static_cast<int32>(KN_ENCODING_ZLIBLIGHT), "zliblight"},
      {static_cast<int32>(KN_ENCODING_ZLIBMEDIUM), "zlibmedium"},
      {static_cast<int32>(KN_ENCODING_ZLIBHEAVY), "zlibheavy"},
      {0, "<error>"},
      {static_cast<int32>(KN_INTERNAL_NOOP), "<error>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Negative port and debug values are written out unchanged, as "-1" and "-2"; neither the
    // constructor nor Archive limits them. The null password is what removes the "password" field
    // from the list below.
    KNDefaultAccessPolicy policy(-1, -2, nullptr, 0, c.code);
    BMessage archive;
    ASSERT_EQ(B_OK, policy.Archive(&archive, false));
    EXPECT_EQ(
        (std::vector<std::string>{"class", "knAddOnSpec", "port", "debug", "priority", "encoding"}),
        FieldNames(archive));
    EXPECT_EQ("-1", StringField(archive, "port"));
    EXPECT_EQ("-2", StringField(archive, "debug"));
    EXPECT_EQ("0", StringField(archive, "priority"));
    EXPECT_EQ(c.name, StringField(archive, "encoding"));
  }
}

// The policy keeps the encoding's code, not the name it was given, so the alias is lost and the
// archive carries the name that belongs to the code.
TEST(KNDefaultAccessPolicyTest, ZlibIsWrittenBackAsZliblight) {
  std::unique_ptr<KNDefaultAccessPolicy> policy;
  BuildFromStrings({{"encoding", "zlib"}}, &policy);
  BMessage archive;
  ASSERT_EQ(B_OK, policy->Archive(&archive, true));
  EXPECT_EQ("zliblight", StringField(archive, "encoding"));
}

TEST(KNDefaultAccessPolicyTest, ArchiveFailsWhenTheBaseCannotWriteItsFields) {
  // "class" already holds another type: the base's add fails, nothing more
  // is written.
  KNDefaultAccessPolicy policy(2996, 0, "pw", 10, KN_ENCODING_NONE);
  BMessage archive;
  // A message field holds values of one type only, so the string the base wants to add under this
  // name is refused.
  archive.AddInt32("class", 1);
  EXPECT_NE(B_OK, policy.Archive(&archive, true));
  EXPECT_FALSE(archive.HasField("port"));
  EXPECT_FALSE(archive.HasField("password"));
  // A null archive must give an error status as well, not a crash.
  EXPECT_NE(B_OK, policy.Archive(nullptr, true));
}

// Sends each row through both ways of rebuilding an object from its archive,
// KNCreateDistributableObject and instantiate_object, and expects the same settings from each.
TEST(KNDefaultAccessPolicyTest, ArchiveRoundTripKeepsEverySetting) {
  // The third row has a password that is present but empty and the first has none, so the archive
  // must keep the two apart. The fourth has the highest port, a negative debug level and a
  // password with blanks and equal signs.
  const Settings cases[] = {
      {2958, 0, false, "", 10, static_cast<int32>(KN_ENCODING_NONE)},
      {2996, 1, true, "bluefinch", 15, static_cast<int32>(KN_ENCODING_BATCH)},
      {0, 7, true, "", 5, static_cast<int32>(KN_ENCODING_ZLIBLIGHT)},
      {65535, -4, true, "with blanks and = signs", 120, static_cast<int32>(KN_ENCODING_ZLIBMEDIUM)},
      {1, 0, false, "", 0, static_cast<int32>(KN_ENCODING_ZLIBHEAVY)},
  };
  for (const Settings& c : cases) {
    // No two rows share a port, so the port alone tells which row failed.
    SCOPED_TRACE(c.port);
    // Passing c_str() for every row would turn "no password" into an empty password; null is how
    // the constructor is told there is none.
    KNDefaultAccessPolicy original(c.port, c.debugLevel,
                                   c.hasPassword ? c.password.c_str() : nullptr, c.threadPriority,
                                   c.transmissionEncoding);
    BMessage archive;
    ASSERT_EQ(B_OK, original.Archive(&archive, true));

    // An object made by KNCreateDistributableObject is given back through
    // KNDeleteDistributableObject below, not with delete.
    KNDistributableObject* object = KNCreateDistributableObject(archive);
    KNDefaultAccessPolicy* created = dynamic_cast<KNDefaultAccessPolicy*>(object);
    ASSERT_NE(nullptr, created);
    ExpectSettings(c, *created);
    // The id is not part of the archived settings; the rebuilt object gets one of its own.
    EXPECT_NE(original.GetId(), created->GetId());
    KNDeleteDistributableObject(object);

    // The caller owns what instantiate_object returns, so here a unique_ptr deletes it.
    std::unique_ptr<BArchivable> instantiated(instantiate_object(&archive));
    KNDefaultAccessPolicy* direct = dynamic_cast<KNDefaultAccessPolicy*>(instantiated.get());
    ASSERT_NE(nullptr, direct);
    ExpectSettings(c, *direct);
  }
}

// The keepalive time and the advertised host of the connections made under
// the policy: read from strings, written back only when set, and carried
// across an archive; without a policy of this class they are the defaults.
TEST(KNDefaultAccessPolicyTest, ConnectionSettingsAreReadAndArchivedOnlyWhenSet) {
  struct Case {
    const char* keepalive;  // null: not given
    const char* advertise;  // null: not given
    int32 seconds;
    const char* host;                   // null: none
    std::vector<std::string> archived;  // the fields after the five
  };
  // "Set" means different from the default: a keepalive of "30" equals the default and is not
  // archived, while "0" is. "-3" is raised to 0 and archived as such a setting. An empty
  // advertised host counts as none.
  const Case cases[] = {
      {nullptr, nullptr, KN_DEFAULT_KEEPALIVE_SECONDS, nullptr, {}},
      {"4", nullptr, 4, nullptr, {"keepalive"}},
      {"0", nullptr, 0, nullptr, {"keepalive"}},
      {"-3", nullptr, 0, nullptr, {"keepalive"}},
      {"30", "10.1.2.3", KN_DEFAULT_KEEPALIVE_SECONDS, "10.1.2.3", {"advertise"}},
      {nullptr, "", KN_DEFAULT_KEEPALIVE_SECONDS, nullptr, {}},
      {"12", "far.example", 12, "far.example", {"keepalive", "advertise"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.keepalive ? c.keepalive : "-") + "/" +
                 (c.advertise ? c.advertise : "-"));
    std::vector<std::pair<const char*, const char*>> fields;
    if (c.keepalive != nullptr) fields.push_back({"keepalive", c.keepalive});
    if (c.advertise != nullptr) fields.push_back({"advertise", c.advertise});
    std::unique_ptr<KNDefaultAccessPolicy> policy;
    EXPECT_EQ("", BuildFromStrings(fields, &policy));
    EXPECT_EQ(c.seconds, policy->GetKeepAliveSeconds());
    // The static form takes a policy pointer and must agree with the member function; the null
    // pointer case follows after the loop.
    EXPECT_EQ(c.seconds, KNDefaultAccessPolicy::KeepAliveSecondsOf(policy.get()));
    // EXPECT_STREQ takes two null pointers as equal but null and "" as different, so an empty host
    // must really come back as null.
    EXPECT_STREQ(c.host, policy->GetAdvertisedHost());

    BMessage archive;
    ASSERT_EQ(B_OK, policy->Archive(&archive, true));
    std::vector<std::string> expected = {"class", "knAddOnSpec", "port",
                                         "debug", "priority",    "encoding"};
    // No row sets a password, so the fixed part has six names; keepalive and advertise follow it
    // in that order, whichever of them are present.
    expected.insert(expected.end(), c.archived.begin(), c.archived.end());
    EXPECT_EQ(expected, FieldNames(archive));
    // Where Archive left a field out, the copy has to arrive at the same value through its own
    // default.
    KNDefaultAccessPolicy copy(&archive);
    EXPECT_EQ(c.seconds, copy.GetKeepAliveSeconds());
    EXPECT_STREQ(c.host, KNDefaultAccessPolicy::AdvertisedHostOf(&copy));
  }
  EXPECT_EQ(KN_DEFAULT_KEEPALIVE_SECONDS, KNDefaultAccessPolicy::KeepAliveSecondsOf(nullptr));
  EXPECT_EQ(nullptr, KNDefaultAccessPolicy::AdvertisedHostOf(nullptr));
}

// Instantiate returns null for a wrong class name, for a message without a class and for a null
// message, and leaves the caller to check.
TEST(KNDefaultAccessPolicyTest, InstantiateRefusesAnotherClass) {
  BMessage archive;
  archive.AddString("class", "KNSomeOtherPolicy");
  archive.AddString("port", "1");
  EXPECT_EQ(nullptr, KNDefaultAccessPolicy::Instantiate(&archive));
  BMessage noClass;
  EXPECT_EQ(nullptr, KNDefaultAccessPolicy::Instantiate(&noClass));
  EXPECT_EQ(nullptr, KNDefaultAccessPolicy::Instantiate(nullptr));

  // Appended as a second value; the first is still "KNSomeOtherPolicy". Instantiate now accepts
  // the archive, so a matching class name need not come first, unlike the settings, where only the
  // first value counts.
  archive.AddString("class", "KNDefaultAccessPolicy");
  std::unique_ptr<BArchivable> made(KNDefaultAccessPolicy::Instantiate(&archive));
  KNDefaultAccessPolicy* policy = dynamic_cast<KNDefaultAccessPolicy*>(made.get());
  ASSERT_NE(nullptr, policy);
  EXPECT_EQ(1, SettingsOf(*policy).port);
}

// The first "password" value alone decides: a right one in second place does not help, and a wrong
// one in second place does not hurt.
TEST(KNDefaultAccessPolicyTest, PasswordCheck) {
  struct Case {
    const char* what;
    std::vector<std::string> given;
    bool admitted;
  };
  const Case cases[] = {
      {"right", {"bluefinch"}, true},
      {"no password field", {}, false},
      {"wrong", {"redfinch"}, false},
      {"differs in the last byte", {"bluefincH"}, false},
      {"differs in the first byte", {"Bluefinch"}, false},
      {"prefix", {"bluefinc"}, false},
      {"longer", {"bluefinchx"}, false},
      {"repeated", {"bluefinchbluefinch"}, false},
      {"empty", {""}, false},
      {"first right, second wrong", {"bluefinch", "nope"}, true},
      {"first wrong, second right", {"nope", "bluefinch"}, false},
  };
  // One policy serves all rows, so a refusal must leave no trace: the tenth row is admitted after
  // eight refusals in a row.
  KNDefaultAccessPolicy policy(2958, 0, "bluefinch", 10, KN_ENCODING_NONE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KNNodeSpec identity = IdentityWithPasswords(c.given);
    EXPECT_EQ(c.admitted, policy.OkayToAcceptConnection(identity));
  }
}

TEST(KNDefaultAccessPolicyTest, PasswordCheckComparesEveryByteOfTheString) {
  KNDefaultAccessPolicy policy(2958, 0, "bluefinch", 10, KN_ENCODING_NONE);
  // A string item whose bytes go on past an inner zero is not the password.
  BMessage specMessage;
  // The array is 15 bytes long: nine letters, a zero, four letters and the closing zero. A
  // comparison that stopped at the first zero would take it for the password.
  const char trailing[] = "bluefinch\0more";
  ASSERT_EQ(B_OK,
            specMessage.AddData("password", B_STRING_TYPE, trailing, sizeof(trailing), false));
  KNNodeSpec identity("caller", specMessage);
  EXPECT_FALSE(policy.OkayToAcceptConnection(identity));
  // The password twice over, zero bytes included: equal byte for byte as far
  // as the password goes, refused only because it is longer.
  BMessage repeatedMessage;
  // Here the item has 20 bytes, exactly twice the ten of the password with its closing zero.
  // Walking the item while starting over in the password would find no difference, so the lengths
  // must be compared too.
  const char repeated[] = "bluefinch\0bluefinch";
  ASSERT_EQ(B_OK,
            repeatedMessage.AddData("password", B_STRING_TYPE, repeated, sizeof(repeated), false));
  KNNodeSpec twice("caller", repeatedMessage);
  EXPECT_FALSE(policy.OkayToAcceptConnection(twice));

  // A "password" that is not a string is no password.
  BMessage wrongType;
  wrongType.AddInt32("password", 1);
  KNNodeSpec numeric("caller", wrongType);
  EXPECT_FALSE(policy.OkayToAcceptConnection(numeric));
}

TEST(KNDefaultAccessPolicyTest, PasswordCheckTakesEveryByteValue) {
  // One-time passwords hold arbitrary byte values from 1 to 255.
  std::string password;
  // The remainder is 0 to 254, so adding 1 gives 1 to 255 and never a zero, which would cut the
  // string short in c_str(). The first bytes are 1, 38 and 75.
  for (int i = 0; i < 49; i++) password.push_back(static_cast<char>(1 + (i * 37) % 255));
  // Puts the highest byte value in for certain; where char is signed it is -1, so code that mixes
  // signed and unsigned bytes would show here.
  password[10] = static_cast<char>(0xFF);
  KNDefaultAccessPolicy policy(0, 0, password.c_str(), 10, KN_ENCODING_NONE);
  KNNodeSpec right = IdentityWithPasswords({password});
  EXPECT_TRUE(policy.OkayToAcceptConnection(right));
  // The first byte, the 0xFF byte and the last of the 49, so a difference at either end of the
  // string is noticed.
  for (size_t at : {size_t{0}, size_t{10}, size_t{48}}) {
    std::string changed = password;
    // Moves the byte by one without ever making it zero: byte 0 goes from 1 up to 2, byte 10 from
    // 0xFF down to 0xFE and byte 48 from 247 down to 246.
    changed[at] = static_cast<char>(changed[at] == 1 ? 2 : changed[at] - 1);
    KNNodeSpec wrong = IdentityWithPasswords({changed});
    EXPECT_FALSE(policy.OkayToAcceptConnection(wrong)) << "byte " << at;
  }
}

// Only the spec message takes part in the decision; a null node name, another host or another port
// makes no difference.
TEST(KNDefaultAccessPolicyTest, IdentityNamesAndPortAreNotLookedAt) {
  KNDefaultAccessPolicy policy(2958, 0, "pw", 10, KN_ENCODING_NONE);
  BMessage specMessage;
  specMessage.AddString("password", "pw");
  KNNodeSpec bare(nullptr, specMessage);
  KNNodeSpec named("x", "elsewhere", 1, specMessage);
  EXPECT_TRUE(policy.OkayToAcceptConnection(bare));
  EXPECT_TRUE(policy.OkayToAcceptConnection(named));
}

TEST(KNDefaultAccessPolicyTest, WithoutAPasswordEveryIdentityIsAdmitted) {
  KNDefaultAccessPolicy policy(2958, 0, nullptr, 10, KN_ENCODING_NONE);
  for (const std::vector<std::string>& given :
       {std::vector<std::string>{}, {"anything"}, {""}, {"a", "b"}}) {
    KNNodeSpec identity = IdentityWithPasswords(given);
    EXPECT_TRUE(policy.OkayToAcceptConnection(identity));
  }
  KNNodeSpec location = policy.GetListeningLocation();
  // An empty message, not one with an empty "password" field: the latter would ask callers for an
  // empty password.
  EXPECT_TRUE(location.GetConstSpecMessage().IsEmpty());
}

// The constructor must tell "" from null. With "" a caller has to present an empty password, and
// one that presents none is refused; with null everyone is admitted.
TEST(KNDefaultAccessPolicyTest, AnEmptyPasswordIsStillAPassword) {
  std::unique_ptr<KNDefaultAccessPolicy> policy;
  BuildFromStrings({{"password", ""}}, &policy);
  KNNodeSpec none = IdentityWithPasswords({});
  KNNodeSpec empty = IdentityWithPasswords({""});
  KNNodeSpec other = IdentityWithPasswords({"x"});
  EXPECT_FALSE(policy->OkayToAcceptConnection(none));
  EXPECT_TRUE(policy->OkayToAcceptConnection(empty));
  EXPECT_FALSE(policy->OkayToAcceptConnection(other));
}

TEST(KNDefaultAccessPolicyTest, ListeningLocationCarriesPortAndPassword) {
  KNDefaultAccessPolicy policy(2996, 0, "pw", 10, KN_ENCODING_NONE);
  KNNodeSpec location = policy.GetListeningLocation();
  EXPECT_STREQ("", location.GetNodeName());
  EXPECT_STREQ("", location.GetHostName());
  EXPECT_EQ(2996u, location.GetPortNumber());
  const BMessage& specMessage = location.GetConstSpecMessage();
  type_code type = 0;
  int32 count = 0;
  ASSERT_EQ(B_OK, specMessage.GetInfo("password", &type, &count));
  EXPECT_EQ(B_STRING_TYPE, type);
  EXPECT_EQ(1, count);
  EXPECT_EQ("pw", StringField(specMessage, "password"));
  // The password is the only field, so the listening spec carries none of the other settings.
  EXPECT_EQ(1, specMessage.CountNames(B_ANY_TYPE));

  // Port 0 is passed on as it is and not replaced by the default 2958.
  KNDefaultAccessPolicy anyPort(0, 0, nullptr, 10, KN_ENCODING_NONE);
  EXPECT_EQ(0u, anyPort.GetListeningLocation().GetPortNumber());
}

// The warning belongs to server startup, not to construction: other tests here build policies
// without a password and expect no output.
TEST(KNDefaultAccessPolicyTest, ServerStartupWarnsOnlyWithoutAPassword) {
  KNDefaultAccessPolicy open(2958, 0, nullptr, 10, KN_ENCODING_NONE);
  testing::internal::CaptureStdout();
  open.OnServerStartup();
  EXPECT_EQ(kNoPasswordWarning, testing::internal::GetCapturedStdout());

  KNDefaultAccessPolicy guarded(2958, 0, "pw", 10, KN_ENCODING_NONE);
  testing::internal::CaptureStdout();
  guarded.OnServerStartup();
  guarded.OnServerShutdown();
  guarded.OnNodeStartup();
  guarded.OnNodeShutdown();
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST(KNDefaultAccessPolicyTest, AllowsEveryFileAndObjectAndIsNamedDefault) {
  KNDefaultAccessPolicy policy(2958, 0, "pw", 10, KN_ENCODING_NONE);
  EXPECT_STREQ("default", policy.GetName());
  EXPECT_TRUE(policy.OkayToWriteFile("/etc/passwd"));
  EXPECT_TRUE(policy.OkayToWriteFile(""));
  EXPECT_TRUE(policy.OkayToReadFile("add-ons/x86/Anything"));
  BMessage archive;
  archive.AddString("class", "Whatever");
  EXPECT_TRUE(policy.OkayToInstantiateObject(archive));
  // Even a message without a class name is admitted, so the policy does not look into the archive
  // at all.
  EXPECT_TRUE(policy.OkayToInstantiateObject(BMessage()));
  EXPECT_EQ(nullptr, policy.MakeNodePolicy());
}

// ReadsParameter gives two answers. Its result says whether the name is known, and the problem
// pointer says what is wrong with the value, null meaning nothing. An unknown name returns false
// with no problem, so a caller has to look at both.
TEST(KNDefaultAccessPolicyTest, ACommandLineNamesOnlyWhatItReadsWithValuesThatParse) {
  struct Case {
    const char* name;
    const char* value;
    bool reads;
    bool valid;
  };
  // Stricter than reading from an archive: "12x" and " 80" are refused here, although the
  // constructor would read 12 and 80. Ports run from 0 to 65535, and 3000000000 does not fit an
  // int32. The tls rows look at the real file system, so they rely on /etc/passwd being present
  // and readable. Names are case-sensitive, hence "Port" is unknown.
  const Case cases[] = {
      {"port", "0", true, true},
      {"port", "2958", true, true},
      {"port", "65535", true, true},
      {"port", "65536", true, false},
      {"port", "99999999999", true, false},
      {"port", "abc", true, false},
      {"port", "12x", true, false},
      {"port", " 80", true, false},
      {"port", "-1", true, false},
      {"port", "", true, false},
      {"debug", "true", true, true},
      {"debug", "2", true, true},
      {"debug", "-1", true, true},
      {"debug", "yes", true, false},
      {"debug", "1.5", true, false},
      {"priority", "15", true, true},
      {"priority", "+15", true, true},
      {"priority", "3000000000", true, false},
      {"priority", "", true, false},
      {"encoding", "zlib", true, true},
      {"encoding", "zlibheavy", true, true},
      {"encoding", "fast", true, false},
      {"encoding", "", true, false},
      {"password", "", true, true},
      {"password", "any text at all =", true, true},
      {"password-file", "secret.txt", true, true},
      {"password-file", "", true, false},
      {"keepalive", "5", true, true},
      {"keepalive", "0", true, true},
      {"keepalive", "-5", true, false},
      {"keepalive", "soon", true, false},
      {"advertise", "10.0.0.7", true, true},
      {"advertise", "", true, false},
      {"childcommands", "allow", true, true},
      {"childcommands", "deny", true, true},
      {"childcommands", "yes", true, false},
      {"childcommands", "", true, false},
      {"tls-cert", "/etc/passwd", true, true},
      {"tls-cert", "", true, false},
      {"tls-cert", "/nonexistent/server.pem", true, false},
      {"tls-ca", "/etc/passwd", true, true},
      {"tls-ca", "/nonexistent/ca.pem", true, false},
      // Readable by everyone: no place for a private key.
      {"tls-key", "/etc/passwd", true, false},
      {"tls-key", "/etc", true, false},
      {"tls-key", "", true, false},
      {"pasword", "x", false, true},
      {"policy", "x", false, true},
      {"class", "x", false, true},
      {"Port", "2958", false, true},
  };
  for (const Case& c : cases) {
    // Starts out non-null, so a call that leaves the pointer untouched fails on the valid rows.
    const char* problem = "not set";
    EXPECT_EQ(c.reads, KNDefaultAccessPolicy::ReadsParameter(c.name, c.value, &problem))
        << c.name << "=" << c.value;
    if (c.valid)
      EXPECT_EQ(nullptr, problem) << c.name << "=" << c.value;
    else
      EXPECT_NE(nullptr, problem) << c.name << "=" << c.value;
  }
}

// The path is judged component by component between slashes. Only a component that is exactly ".."
// is refused, wherever it stands, while "..b", "b.." and "..." are ordinary names.
TEST(KNDefaultAccessPolicyTest, RefusesToWriteAPathWithAParentComponent) {
  KNDefaultAccessPolicy policy(2958, 0, nullptr, 10, KN_ENCODING_NONE);
  const struct {
    const char* path;
    bool allowed;
  } cases[] = {
      {"add-ons/x86/Worker", true},
      {"/abs/cache/file", true},
      {"a/..b/c", true},
      {"a/b../c", true},
      {"...", true},
      {"../x", false},
      {"a/../b", false},
      {"a/b/..", false},
      {"/abs/../etc/x", false},
      {"..", false},
      {"a//../b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.allowed, policy.OkayToWriteFile(c.path));
    // The restriction applies to writing alone; the same paths may all be read.
    EXPECT_TRUE(policy.OkayToReadFile(c.path));
  }
}

// Only the exact text "allow" turns this on. Other case, longer words, an empty value and an
// absent field all leave it off.
TEST(KNDefaultAccessPolicyTest, CommandsFromChildrenOnlyWhenTheArchiveAllowsThem) {
  BMessage command(KN_COMMAND_ADDCOMPONENTS);
  command.AddMessage(KN_NAME_WORKERS, &command);
  const struct {
    const char* value;  // null: no "childcommands" field
    bool allowed;
  } cases[] = {
      {nullptr, false}, {"allow", true},  {"deny", false},
      {"", false},      {"ALLOW", false}, {"allowed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(absent)");
    std::unique_ptr<KNDefaultAccessPolicy> policy;
    // The port is always given, so even the row without "childcommands" is built from an archive
    // that has a field.
    std::vector<std::pair<const char*, const char*>> fields = {{"port", "3000"}};
    if (c.value != nullptr) fields.push_back({"childcommands", c.value});
    EXPECT_EQ("", BuildFromStrings(fields, &policy));
    EXPECT_EQ(c.allowed, policy->OkayToAcceptCommandFromChild(command));

    // The setting travels with the policy's archive, and only when it allows.
    BMessage archive;
    ASSERT_EQ(B_OK, policy->Archive(&archive, true));
    // A denial is not written, not even for an explicit "deny"; the copy below denies again
    // because an absent field does so.
    EXPECT_EQ(c.allowed ? "allow" : "<absent>", StringField(archive, "childcommands"));
    KNDefaultAccessPolicy copy(&archive);
    EXPECT_EQ(c.allowed, copy.OkayToAcceptCommandFromChild(command));
  }
  // This constructor has no argument for the setting, so a policy built directly denies commands
  // from children.
  KNDefaultAccessPolicy built(2958, 0, nullptr, 10, KN_ENCODING_NONE);
  EXPECT_FALSE(built.OkayToAcceptCommandFromChild(command));
}

}  // namespace
