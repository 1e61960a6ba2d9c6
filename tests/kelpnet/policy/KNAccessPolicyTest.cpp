// What the policy interface itself does for a subclass that answers only the
// questions it must.
#include <KNAccessPolicy.h>
#include <KelpnetDefs.h>
#include <Message.h>
#include <OS.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace {

class MinimalPolicy : public KNAccessPolicy {
 public:
  MinimalPolicy() = default;
  explicit MinimalPolicy(BMessage* archive) : KNAccessPolicy(archive) {}

  const char* GetName() const override { return "minimal"; }
  KNNodeSpec GetListeningLocation() override { return KNNodeSpec("", "", 1234); }
  bool OkayToAcceptConnection(KNNodeSpec&) override { return false; }
  bool OkayToWriteFile(const char*) override { return false; }
  bool OkayToReadFile(const char*) override { return false; }
  bool OkayToInstantiateObject(const BMessage&) override { return false; }
};

TEST(KNAccessPolicyTest, BaseDefaults) {
  MinimalPolicy policy;
  EXPECT_EQ(0, policy.GetDefaultDebugLevel());
  EXPECT_EQ(10, policy.GetDefaultThreadPriority());
  EXPECT_EQ(static_cast<int32>(KN_ENCODING_NONE), policy.GetDefaultTransmissionEncoding());
  EXPECT_EQ(nullptr, policy.MakeNodePolicy());
  BMessage command(KN_COMMAND_ADDCOMPONENTS);
  EXPECT_FALSE(policy.OkayToAcceptCommandFromChild(command));
}

// The place of a virtual operation in the table of virtual functions, as the
// C++ ABI of this platform encodes it in a pointer to a member function.
template <typename Operation>
ptrdiff_t VirtualSlot(Operation operation) {
  struct Encoded {
    ptrdiff_t pointer;  // 1 + the operation's offset in the table
    ptrdiff_t adjustment;
  };
  static_assert(sizeof(Operation) == sizeof(Encoded), "unexpected member pointer layout");
  Encoded encoded;
  std::memcpy(&encoded, &operation, sizeof encoded);
  return (encoded.pointer - 1) / static_cast<ptrdiff_t>(sizeof(void*));
}

TEST(KNAccessPolicyTest, TheChildCommandQuestionTakesTheFirstReservedSlot) {
  // Right after the last operation of the interface, where the first reserved
  // operation was: policies built before keep every other slot where it was.
  EXPECT_EQ(VirtualSlot(&KNAccessPolicy::GetDefaultTransmissionEncoding) + 1,
            VirtualSlot(&KNAccessPolicy::OkayToAcceptCommandFromChild));
  EXPECT_EQ(VirtualSlot(&KNAccessPolicy::GetDefaultThreadPriority) + 1,
            VirtualSlot(&KNAccessPolicy::GetDefaultTransmissionEncoding));
}

TEST(KNAccessPolicyTest, LifecycleHooksDoNothing) {
  MinimalPolicy policy;
  testing::internal::CaptureStdout();
  policy.OnServerStartup();
  policy.OnServerShutdown();
  policy.OnNodeStartup();
  policy.OnNodeShutdown();
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  // Still the same policy afterwards.
  EXPECT_EQ(10, policy.GetDefaultThreadPriority());
}

TEST(KNAccessPolicyTest, ArchiveIsTheComponentArchive) {
  MinimalPolicy policy;
  BMessage archive;
  ASSERT_EQ(B_OK, policy.Archive(&archive, true));
  EXPECT_TRUE(archive.HasString("class"));
  type_code type = 0;
  ASSERT_EQ(B_OK, archive.GetInfo(KN_NAME_ADDONSPEC, &type));
  EXPECT_EQ(KN_FILESPEC_TYPE, type);
  EXPECT_EQ(2, archive.CountNames(B_ANY_TYPE));
}

TEST(KNAccessPolicyTest, ArchiveConstructorBuildsTheComponent) {
  BMessage archive;
  archive.AddString("class", "MinimalPolicy");
  MinimalPolicy first(&archive);
  MinimalPolicy second(&archive);
  // Each object, archived or not, is a distributable object of its own.
  EXPECT_NE(first.GetId(), second.GetId());
  EXPECT_EQ(nullptr, first.GetNodePath());
}

}  // namespace
