// The admission policy of a link's listening point, asked directly.
#include <KNDefaultAccessPolicy.h>
#include <KelpnetDefs.h>
#include <gtest/gtest.h>
#include <knAcceptLinkPolicy.h>

#include <cstring>
#include <string>

namespace {

// Stands in for a pending link: the policy only hands its address around.
int gFakePendingLink;
// No knPendingLink lies behind this address, so the pointer may be stored and compared but never
// dereferenced.
knPendingLink* const kOpID = reinterpret_cast<knPendingLink*>(&gFakePendingLink);

class AcceptLinkPolicyTest : public testing::Test {
 protected:
  // Must stay declared before `policy`, which is constructed from it: members are initialised in
  // declaration order.
  KNDefaultAccessPolicy nodePolicy{2958, 0, nullptr, 17, KN_ENCODING_NONE};
  knAcceptLinkPolicy policy{kOpID, nodePolicy};

  // Gives "" when the spec holds no password, so the callers' size checks fail instead of a string
  // being built from null.
  std::string Password() {
    const KNNodeSpec where = policy.GetListeningLocation();
    const char* password = where.GetConstSpecMessage().FindString("password");
    return password != nullptr ? password : "";
  }
};

TEST_F(AcceptLinkPolicyTest, ListensAnywhereWithAFreshPasswordAndItsOwnID) {
  ASSERT_TRUE(policy.HasPassword());
  const KNNodeSpec where = policy.GetListeningLocation();
  EXPECT_STREQ("<knAcceptLinkPolicy>", where.GetNodeName());
  EXPECT_STREQ("", where.GetHostName());
  EXPECT_EQ(0, where.GetPortNumber());
  void* opID = nullptr;
  ASSERT_EQ(B_OK, where.GetConstSpecMessage().FindPointer(KN_NAME_OP_ID, &opID));
  EXPECT_EQ(static_cast<void*>(kOpID), opID);

  const std::string password = Password();
  // The size comes from a C string, so a zero byte among the 49 would cut it short and show up
  // here.
  EXPECT_EQ(49u, password.size()) << "49 bytes, none of them zero";
  knAcceptLinkPolicy other(kOpID, nodePolicy);
  // Kept in a local because `otherPassword` points into this spec's message and is read further
  // down.
  const KNNodeSpec otherWhere = other.GetListeningLocation();
  const char* otherPassword = otherWhere.GetConstSpecMessage().FindString("password");
  ASSERT_NE(nullptr, otherPassword);
  EXPECT_NE(password, otherPassword) << "each policy draws its own";

  EXPECT_EQ(17, policy.GetDefaultThreadPriority()) << "taken from the node's policy";
  EXPECT_EQ(int32(KN_ENCODING_NONE), policy.GetDefaultTransmissionEncoding());
}

TEST_F(AcceptLinkPolicyTest, AdmitsOnlyALinkPathWithThePassword) {
  const std::string password = Password();
  // Stops here on an empty password, for which back() below would be undefined.
  ASSERT_EQ(49u, password.size());
  std::string lastByteWrong = password;
  // Always a real change at the same length: a final 'x' becomes 'y', anything else becomes 'x'.
  lastByteWrong.back() = lastByteWrong.back() == 'x' ? 'y' : 'x';
  const std::string tooShort = password.substr(0, 48);
  const std::string tooLong = password + "x";
  // Each refused row breaks one condition and the last row breaks none. The pointers borrow from
  // the strings above, which must outlive the table.
  const struct {
    const char* what;
    const char* linkPath;  // null: none
    const char* password;  // null: none
    bool admitted;
  } cases[] = {
      {"no link path", nullptr, password.c_str(), false},
      {"a link path without a slash", "kid", password.c_str(), false},
      {"no password", "/a/kid", nullptr, false},
      {"the last byte wrong", "/a/kid", lastByteWrong.c_str(), false},
      {"a prefix of the password", "/a/kid", tooShort.c_str(), false},
      {"the password and more", "/a/kid", tooLong.c_str(), false},
      {"the password", "/a/kid", password.c_str(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BMessage presented;
    // A null leaves the field out altogether, which differs from adding an empty string.
    if (c.linkPath != nullptr) presented.AddString(KN_NAME_SYMLINKS, c.linkPath);
    if (c.password != nullptr) presented.AddString("password", c.password);
    // Built anew for each case, since the policy rewrites the identity it is given.
    KNNodeSpec identity("someone", "somehost", 1234, presented);
    EXPECT_EQ(c.admitted, policy.OkayToAcceptConnection(identity));
    // Refused cases count too: with a wrong password, "/a/kid" must still turn "someone" into
    // "kid" and empty the message.
    if (c.linkPath != nullptr && std::strchr(c.linkPath, '/') != nullptr) {
      EXPECT_STREQ("kid", identity.GetNodeName()) << "named after the target";
      EXPECT_TRUE(identity.GetConstSpecMessage().IsEmpty()) << "the password goes no further";
    }
  }
}

}  // namespace
