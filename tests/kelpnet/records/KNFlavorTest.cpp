/*
 * Pins down how a flavor (two names, architecture bits, size, modification time and an add-on
 * flag) is flattened, validated, compared, copied and filled in from a file on disk. The flat-form
 * tests share Flatten(), whose bytes are then compared, damaged, cut short or read back with
 * Unflatten. The file tests create real files and let the constructors without size and time
 * arguments look them up. A flavor is valid only while it has both names, and a failed lookup
 * shows as an invalid flavor.
 */
#include <KNDistributableObject.h>
#include <KNFlavor.h>

#include <gtest/gtest.h>

#include <unistd.h>
#include <string>
#include <vector>

#include "RecordsTestSupport.h"

namespace {

using Bytes = std::vector<uint8>;

// Suits valid flavors only: an invalid one reports size 0 and its Flatten fails. A failed
// expectation is recorded without stopping the test, so the bytes are returned all the same.
Bytes Flatten(const KNFlavor& flavor) {
  Bytes bytes(flavor.FlattenedSize());
  EXPECT_EQ(flavor.Flatten(bytes.data(), bytes.size()), B_OK);
  return bytes;
}

TEST(KNFlavorFlat, ExampleFlavorFlattensToItsTwentyOneBytes) {
  KNFlavor flavor("x", "y", KN_ARCHITECTURE_X86, 16, 1, true);
  // One flag byte (1), four bytes of architecture (2), eight of size (0x10 = 16), four of
  // modification time (1), then each name with its zero byte: 17 fixed bytes plus 2 + 2 for the
  // names.
  const Bytes expected = {0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x78, 0x00, 0x79, 0x00};
  EXPECT_EQ(flavor.FlattenedSize(), 21);
  EXPECT_EQ(Flatten(flavor), expected);
}

TEST(KNFlavorFlat, MultiByteFieldsAreBigEndian) {
  KNFlavor flavor("cache", "native", 0x01020304, 0x1112131415161718ull, 0x21222324, false);
  const Bytes bytes = Flatten(flavor);
  ASSERT_EQ(bytes.size(), 19u + 5 + 6);
  const Bytes fixed(bytes.begin(), bytes.begin() + 17);
  const Bytes expected = {0x00, 0x01, 0x02, 0x03, 0x04, 0x11, 0x12, 0x13, 0x14,
                          0x15, 0x16, 0x17, 0x18, 0x21, 0x22, 0x23, 0x24};
  EXPECT_EQ(fixed, expected);
  // The cache name starts right after the 17 fixed bytes and the native name at 17 + 5 + 1 = 23.
  // Reading them as C strings relies on their zero bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[17])), "cache");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[23])), "native");
}

TEST(KNFlavorFlat, RoundTripsEveryField) {
  // Covers the edges of the fields: zeros, a size of 2^40 that needs more than 32 bits, all bits
  // set, and empty names, which are valid and flatten to 19 bytes.
  const KNFlavor flavors[] = {
      KNFlavor("c", "n", KN_ARCHITECTURE_ANY, 0, 0, false),
      KNFlavor("add-ons/ppc/W", "add-ons/x86/W", KN_ARCHITECTURE_PPC, 1ull << 40, 0x7FFFFFFF, true),
      KNFlavor("", "", 0, ~0ull, 0xFFFFFFFF, true),
  };
  for (const KNFlavor& flavor : flavors) {
    SCOPED_TRACE(flavor.GetCacheName());
    const Bytes bytes = Flatten(flavor);
    // Starts with other names, size and time and the opposite add-on flag, so a field that
    // Unflatten skipped would keep its old content and fail. The flag needs its own check because
    // equality ignores it.
    KNFlavor back("old", "old", 1, 2, 3, !flavor.IsAddOn());
    ASSERT_EQ(back.Unflatten(KN_FLAVOR_TYPE, bytes.data(), bytes.size()), B_OK);
    EXPECT_EQ(back, flavor);
    EXPECT_EQ(back.IsAddOn(), flavor.IsAddOn());
    EXPECT_STREQ(back.GetCacheName(), flavor.GetCacheName());
    EXPECT_STREQ(back.GetNativeName(), flavor.GetNativeName());
    EXPECT_EQ(back.GetArchitectureBits(), flavor.GetArchitectureBits());
    EXPECT_EQ(back.GetSize(), flavor.GetSize());
    EXPECT_EQ(back.GetModificationTime(), flavor.GetModificationTime());
  }
}

TEST(KNFlavorFlat, FlattenRefusesInvalidFlavorsAndShortBuffers) {
  KNFlavor invalid;
  uint8 buffer[64] = {};
  EXPECT_EQ(invalid.FlattenedSize(), 0);
  EXPECT_EQ(invalid.Flatten(buffer, sizeof(buffer)), B_ERROR);

  KNFlavor onlyCache("c", nullptr, 2, 1, 1, false);
  EXPECT_EQ(onlyCache.InitCheck(), B_ERROR);
  EXPECT_EQ(onlyCache.Flatten(buffer, sizeof(buffer)), B_ERROR);

  // Needs 24 bytes, so the buffer of 23 below is short by just the last zero byte.
  KNFlavor valid("ab", "cde", 2, 1, 1, false);
  ASSERT_EQ(valid.FlattenedSize(), 19 + 2 + 3);
  // An exact-size heap block lets the address checker see any overrun.
  Bytes tooSmall(valid.FlattenedSize() - 1);
  EXPECT_EQ(valid.Flatten(tooSmall.data(), tooSmall.size()), B_ERROR);
}

TEST(KNFlavorFlat, UnflattenRefusesDamagedBuffers) {
  const Bytes example = Flatten(KNFlavor("x", "y", 2, 16, 1, true));
  struct Case {
    const char* label;
    type_code code;
    Bytes bytes;
  };
  // The 17 fixed bytes plus an 'x' with no zero byte after it: a search for the end of the name
  // has to stop at the given length.
  Bytes noCacheEnd(example.begin(), example.begin() + 17);
  noCacheEnd.push_back('x');
  Bytes noNativeEnd(example.begin(), example.begin() + 19);
  noNativeEnd.push_back('y');
  const Case cases[] = {
      {"wrong type code", KN_FILESPEC_TYPE, example},
      {"empty", KN_FLAVOR_TYPE, {}},
      {"fixed fields only", KN_FLAVOR_TYPE, Bytes(example.begin(), example.begin() + 17)},
      {"cache name without zero byte", KN_FLAVOR_TYPE, noCacheEnd},
      {"native name without zero byte", KN_FLAVOR_TYPE, noNativeEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    KNFlavor flavor;
    EXPECT_EQ(flavor.Unflatten(c.code, c.bytes.data(), c.bytes.size()), B_ERROR);
  }

  // Tries lengths 0 to 20. The last of the 21 bytes is the native name's zero byte, so losing even
  // that one must be refused.
  for (size_t length = 0; length < example.size(); length++) {
    SCOPED_TRACE(length);
    Bytes cut(example.begin(), example.begin() + length);
    KNFlavor flavor;
    EXPECT_EQ(flavor.Unflatten(KN_FLAVOR_TYPE, cut.data(), cut.size()), B_ERROR);
  }

  KNFlavor flavor;
  // A null buffer is refused despite the claimed 40 bytes, and a negative length despite a good
  // buffer.
  EXPECT_EQ(flavor.Unflatten(KN_FLAVOR_TYPE, nullptr, 40), B_ERROR);
  EXPECT_EQ(flavor.Unflatten(KN_FLAVOR_TYPE, example.data(), -1), B_ERROR);
}

TEST(KNFlavorFlat, UnflattenReadsOnlyUpToTheNativeNamesZeroByte) {
  Bytes bytes = Flatten(KNFlavor("x", "y", 2, 16, 1, true));
  // Gives 26 bytes, of which the first 21 are the flavor. The extra ones are accepted but not
  // kept, so the flattened size is 21 again.
  bytes.insert(bytes.end(), {'t', 'r', 'a', 'i', 'l'});
  KNFlavor flavor;
  ASSERT_EQ(flavor.Unflatten(KN_FLAVOR_TYPE, bytes.data(), bytes.size()), B_OK);
  EXPECT_STREQ(flavor.GetNativeName(), "y");
  EXPECT_EQ(flavor.FlattenedSize(), 21);
}

TEST(KNFlavor, ValidOnlyWithBothNames) {
  EXPECT_EQ(KNFlavor().InitCheck(), B_ERROR);
  EXPECT_EQ(KNFlavor(nullptr, "n", 2, 0, 0, false).InitCheck(), B_ERROR);
  EXPECT_EQ(KNFlavor("c", nullptr, 2, 0, 0, false).InitCheck(), B_ERROR);
  EXPECT_EQ(KNFlavor("c", "n", 2, 0, 0, false).InitCheck(), B_OK);
  EXPECT_EQ(KNFlavor("f", 2, 0, 0, false).InitCheck(), B_OK);

  KNFlavor invalid;
  // An invalid flavor returns this fixed text rather than null, so callers need InitCheck to tell
  // it from a real name.
  EXPECT_STREQ(invalid.GetCacheName(), "<invalid KNFlavor>");
  EXPECT_STREQ(invalid.GetNativeName(), "<invalid KNFlavor>");
  EXPECT_STREQ(invalid.GetSuggestedName(), "<invalid KNFlavor>");
}

TEST(KNFlavor, SingleNameConstructorsUseItForBoth) {
  KNFlavor flavor("file", KN_ARCHITECTURE_PPC, 10, 20, true);
  EXPECT_STREQ(flavor.GetCacheName(), "file");
  EXPECT_STREQ(flavor.GetNativeName(), "file");
  EXPECT_EQ(flavor.GetArchitectureBits(), (uint32)KN_ARCHITECTURE_PPC);
  EXPECT_EQ(flavor.GetSize(), 10);
  EXPECT_EQ(flavor.GetModificationTime(), 20);
  EXPECT_TRUE(flavor.IsAddOn());
}

TEST(KNFlavor, SupportsArchitectureWhenAllBitsAreItsOwn) {
  struct Case {
    uint32 own;
    uint32 asked;
    bool supported;
  };
  // Supported means (own & asked) == asked. Asking for X86 and PPC together fails on X86 alone,
  // while asking for 0 names no bit that could be lacking.
  const Case cases[] = {
      {KN_ARCHITECTURE_ANY, KN_ARCHITECTURE_X86, true},
      {KN_ARCHITECTURE_ANY, KN_ARCHITECTURE_PPC, true},
      {KN_ARCHITECTURE_ANY, KN_ARCHITECTURE_ANY, true},
      {KN_ARCHITECTURE_X86, KN_ARCHITECTURE_X86, true},
      {KN_ARCHITECTURE_X86, KN_ARCHITECTURE_PPC, false},
      {KN_ARCHITECTURE_X86, KN_ARCHITECTURE_X86 | KN_ARCHITECTURE_PPC, false},
      {KN_ARCHITECTURE_X86 | KN_ARCHITECTURE_PPC, KN_ARCHITECTURE_PPC, true},
      {KN_ARCHITECTURE_PPC, 0, true},
      {0, KN_ARCHITECTURE_PPC, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KNFlavor("c", "n", c.own, 0, 0, false).SupportsArchitecture(c.asked), c.supported)
        << std::hex << c.own << " asked " << c.asked;
  }
}

TEST(KNFlavor, SuggestedNameIsNativeOnlyWhereTheFlavorRuns) {
  // The native name is suggested if the flavor supports the local bits, the cache name otherwise.
  // The expected result depends on the machine, so the bits are taken from it.
  const uint32 local = KNGetArchitectureBits();
  EXPECT_STREQ(KNFlavor("c", "n", local, 0, 0, false).GetSuggestedName(), "n");
  EXPECT_STREQ(KNFlavor("c", "n", KN_ARCHITECTURE_ANY, 0, 0, false).GetSuggestedName(), "n");
  EXPECT_STREQ(KNFlavor("c", "n", OtherArchitecture(), 0, 0, false).GetSuggestedName(), "c");
}

TEST(KNFlavor, EqualityIgnoresOnlyTheAddOnFlag) {
  const KNFlavor base("c", "n", 2, 100, 5, false);
  struct Case {
    const char* label;
    KNFlavor other;
    bool equal;
  };
  // The swapped row holds the same two strings as base, so it catches a comparison that does not
  // pair each name with its counterpart.
  const Case cases[] = {
      {"same", KNFlavor("c", "n", 2, 100, 5, false), true},
      {"add-on flag differs", KNFlavor("c", "n", 2, 100, 5, true), true},
      {"bits differ", KNFlavor("c", "n", 1, 100, 5, false), false},
      {"size differs", KNFlavor("c", "n", 2, 101, 5, false), false},
      {"time differs", KNFlavor("c", "n", 2, 100, 6, false), false},
      {"cache name differs", KNFlavor("C", "n", 2, 100, 5, false), false},
      {"native name differs", KNFlavor("c", "N", 2, 100, 5, false), false},
      {"names swapped", KNFlavor("n", "c", 2, 100, 5, false), false},
      {"invalid", KNFlavor(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(base == c.other, c.equal);
    EXPECT_EQ(c.other == base, c.equal);
    EXPECT_EQ(base != c.other, !c.equal);
  }
  // Invalid flavors are all alike, whatever else they hold.
  EXPECT_EQ(KNFlavor(), KNFlavor(nullptr, "n", 1, 2, 3, true));
}

TEST(KNFlavor, CopyAndAssignmentCopyEveryMember) {
  const KNFlavor original("c", "n", 1, 7, 9, true);
  KNFlavor copied(original);
  EXPECT_EQ(copied, original);
  EXPECT_TRUE(copied.IsAddOn());

  KNFlavor assigned("x", "y", 2, 0, 0, false);
  assigned = original;
  EXPECT_EQ(assigned, original);
  EXPECT_TRUE(assigned.IsAddOn());
  EXPECT_STREQ(assigned.GetCacheName(), "c");

  assigned = KNFlavor();
  EXPECT_EQ(assigned.InitCheck(), B_ERROR);

  // Source and target are the same object here, so an assignment that released its strings before
  // copying would lose the names.
  KNFlavor& self = copied;
  copied = self;
  EXPECT_EQ(copied, original);
}

TEST(KNFlavor, PrintsItsMembersOnOneLine) {
  testing::internal::CaptureStdout();
  // Architecture is printed in hexadecimal without a prefix, size and time in decimal. The size
  // 2^33 = 8589934592 would be cut off by a 32-bit format. The add-on flag is not printed.
  KNFlavor("c", "n", 0x2, 1ull << 33, 77, true).PrintToStream();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "KNFlavor:  _arch=[2] _size=[8589934592] _modTime=[77] _cacheName=[c] "
            "_nativeName=[n]\n");

  testing::internal::CaptureStdout();
  KNFlavor("c", "n", KN_ARCHITECTURE_ANY, 0, 0, false).PrintToStream();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "KNFlavor:  _arch=[ffffff] _size=[0] _modTime=[0] _cacheName=[c] _nativeName=[n]\n");
}

class KNFlavorFile : public TempDirectory {};

TEST_F(KNFlavorFile, StudiesSizeAndTimeOfTheFile) {
  const std::string path = MakeFile("data", 1234, 1000000);
  // With only a path given, the file supplies size and time, the path serves as both names, and
  // the defaults are any architecture and no add-on.
  KNFlavor flavor(path.c_str());
  ASSERT_EQ(flavor.InitCheck(), B_OK);
  EXPECT_STREQ(flavor.GetCacheName(), path.c_str());
  EXPECT_STREQ(flavor.GetNativeName(), path.c_str());
  EXPECT_EQ(flavor.GetArchitectureBits(), (uint32)KN_ARCHITECTURE_ANY);
  EXPECT_FALSE(flavor.IsAddOn());
  EXPECT_EQ(flavor.GetSize(), 1234);
  EXPECT_EQ(flavor.GetModificationTime(), 1000000);

  KNFlavor addOn(path.c_str(), KN_ARCHITECTURE_X86, true);
  EXPECT_EQ(addOn.GetSize(), 1234);
  EXPECT_EQ(addOn.GetArchitectureBits(), (uint32)KN_ARCHITECTURE_X86);
  EXPECT_TRUE(addOn.IsAddOn());
}

TEST_F(KNFlavorFile, FollowsALinkToTheFile) {
  const std::string target = MakeFile("target", 4321, 2000000);
  const std::string link = Path("link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // Size and time are the target's, not the link's own, while the name remains that of the link.
  KNFlavor flavor(link.c_str());
  ASSERT_EQ(flavor.InitCheck(), B_OK);
  EXPECT_EQ(flavor.GetSize(), 4321);
  EXPECT_EQ(flavor.GetModificationTime(), 2000000);
  EXPECT_STREQ(flavor.GetNativeName(), link.c_str());
}

TEST_F(KNFlavorFile, MissingFileMakesTheFlavorInvalid) {
  const std::string dangling = Path("dangling");
  // symlink does not need its target to exist, so this makes a link that leads nowhere; following
  // it must fail like a missing file.
  ASSERT_EQ(symlink(Path("nowhere").c_str(), dangling.c_str()), 0);
  const std::string cases[] = {Path("missing"), Path("no/such/dir/file"), dangling, ""};
  for (const std::string& name : cases) {
    SCOPED_TRACE(name);
    KNFlavor flavor(name.c_str());
    EXPECT_EQ(flavor.InitCheck(), B_ERROR);
    EXPECT_STREQ(flavor.GetSuggestedName(), "<invalid KNFlavor>");
  }
  EXPECT_EQ(KNFlavor(nullptr).InitCheck(), B_ERROR);

  // Studying again after the file has gone drops the names.
  const std::string path = MakeFile("gone", 10, 5);
  KNFlavor flavor(path.c_str());
  ASSERT_EQ(flavor.InitCheck(), B_OK);
  ASSERT_EQ(unlink(path.c_str()), 0);
  // The failure shows in the return value and in InitCheck, so this call can turn a valid flavor
  // invalid.
  EXPECT_NE(flavor.StudyFile(), B_OK);
  EXPECT_EQ(flavor.InitCheck(), B_ERROR);
}

TEST_F(KNFlavorFile, StudiesTheFileUnderTheSuggestedName) {
  const std::string present = MakeFile("present", 99, 3000000);
  const std::string missing = Path("missing");

  // Elsewhere the file is only kept under its cache name.
  KNFlavor foreign(present.c_str(), missing.c_str(), OtherArchitecture(), true);
  ASSERT_EQ(foreign.InitCheck(), B_OK);
  EXPECT_EQ(foreign.GetSize(), 99);
  EXPECT_STREQ(foreign.GetNativeName(), missing.c_str());

  // With the local bits the native name is the suggested one, so that path is studied. It is
  // missing, and the existing file under the cache name does not help.
  KNFlavor native(present.c_str(), missing.c_str(), KNGetArchitectureBits(), true);
  EXPECT_EQ(native.InitCheck(), B_ERROR);

  KNFlavor usable(missing.c_str(), present.c_str(), KNGetArchitectureBits(), true);
  ASSERT_EQ(usable.InitCheck(), B_OK);
  EXPECT_EQ(usable.GetModificationTime(), 3000000);
}

TEST_F(KNFlavorFile, GivenSizeAndTimeAreNotChecked) {
  // Passing size and time bypasses the lookup, so a path without a file still gives a valid
  // flavor.
  KNFlavor flavor(Path("missing").c_str(), 2, 5, 6, false);
  EXPECT_EQ(flavor.InitCheck(), B_OK);
  EXPECT_EQ(flavor.GetSize(), 5);
  EXPECT_EQ(flavor.GetModificationTime(), 6);
}

}  // namespace
