/*
 * Exercises a list of file flavors: adding, removing and filtering them, set arithmetic, equality,
 * the flattened byte form and the printed form. Small builders create flavors and specs, and
 * Names() turns a spec back into its cache names, which most tests compare. One rule runs through
 * everything: the list holds no two equal flavors, and the add-on flag plays no part in being
 * equal. Flattening writes a count followed by the flavors, and reading it back replaces the list,
 * keeping what was read before any damage.
 */
#include <KNFileSpec.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RecordsTestSupport.h"

namespace {

using Bytes = std::vector<uint8>;

// The two fixed numbers keep everything but name, bits and add-on flag the same, so two calls with
// equal arguments give equal flavors.
KNFlavor Flavor(const char* name, uint32 bits = KN_ARCHITECTURE_X86, bool isAddOn = false) {
  return KNFlavor(name, bits, 100, 7, isAddOn);
}

// Adding an equal flavor again also returns B_OK, so a repeated entry in the braces yields a
// shorter list without a failure here.
KNFileSpec Spec(std::initializer_list<KNFlavor> flavors) {
  KNFileSpec spec;
  for (const KNFlavor& flavor : flavors) EXPECT_EQ(spec.AddFlavor(flavor), B_OK);
  return spec;
}

// The cache names of the flavors, in list order.
std::vector<std::string> Names(const KNFileSpec& spec) {
  std::vector<std::string> names;
  KNFlavor flavor;
  // Relies on GetFlavorAt failing past the end; the check after the loop then ties the number of
  // items found to CountFlavors on every use.
  for (int32 i = 0; spec.GetFlavorAt(i, flavor) == B_OK; i++)
    names.push_back(flavor.GetCacheName());
  EXPECT_EQ((int32)names.size(), spec.CountFlavors());
  return names;
}

// Works for a spec and for a single flavor alike. The buffer has exactly FlattenedSize() bytes, so
// a size reported too small makes Flatten fail here.
template <typename Record>
Bytes FlatBytes(const Record& record) {
  Bytes bytes(record.FlattenedSize());
  EXPECT_EQ(record.Flatten(bytes.data(), bytes.size()), B_OK);
  return bytes;
}

using NameList = std::vector<std::string>;

TEST(KNFileSpec, AddsValidFlavorsOnce) {
  KNFileSpec spec;
  // A default-constructed flavor is not valid and must not enter the list.
  EXPECT_EQ(spec.AddFlavor(KNFlavor()), B_BAD_VALUE);
  EXPECT_EQ(spec.CountFlavors(), 0);

  EXPECT_EQ(spec.AddFlavor(Flavor("a", 2, true)), B_OK);
  EXPECT_EQ(spec.AddFlavor(Flavor("b")), B_OK);
  // Equal apart from the add-on flag: the first one added stays.
  EXPECT_EQ(spec.AddFlavor(Flavor("a", 2, false)), B_OK);
  EXPECT_EQ(Names(spec), (NameList{"a", "b"}));
  KNFlavor first;
  ASSERT_EQ(spec.GetFlavorAt(0, first), B_OK);
  // Still true although the last add had the flag off: the later flavor was dropped, not merged
  // into the first.
  EXPECT_TRUE(first.IsAddOn());
}

TEST(KNFileSpec, FlavorOfAMissingFileIsRefused) {
  KNFileSpec spec = Spec({Flavor("a")});
  EXPECT_EQ(spec.AddFlavor(KNFlavor("/no/such/file/anywhere")), B_BAD_VALUE);
  EXPECT_EQ(Names(spec), NameList{"a"});
}

TEST(KNFileSpec, HoldsCopiesOfItsFlavors) {
  KNFlavor flavor = Flavor("a");
  KNFileSpec spec = Spec({flavor});
  // Changing the source after adding, and further down the object that was read out, must not
  // reach the list.
  flavor = Flavor("changed");
  EXPECT_EQ(Names(spec), NameList{"a"});

  KNFlavor out = Flavor("scratch");
  ASSERT_EQ(spec.GetFlavorAt(0, out), B_OK);
  out = Flavor("changed again");
  EXPECT_EQ(Names(spec), NameList{"a"});
}

TEST(KNFileSpec, ListAccessReportsMissingItems) {
  KNFileSpec spec = Spec({Flavor("a"), Flavor("b"), Flavor("c")});
  EXPECT_EQ(spec.IndexOf(Flavor("b")), 1);
  EXPECT_EQ(spec.IndexOf(Flavor("z")), -1);

  KNFlavor out = Flavor("untouched");
  EXPECT_EQ(spec.GetFlavorAt(3, out), B_BAD_INDEX);
  // As a signed 32-bit number this index is -1; it has to be refused, not taken as a position
  // before the first item.
  EXPECT_EQ(spec.GetFlavorAt(0xFFFFFFFFu, out), B_BAD_INDEX);

  EXPECT_EQ(spec.RemoveFlavor(Flavor("z")), B_NAME_NOT_FOUND);
  EXPECT_EQ(spec.RemoveFlavorAt(3), B_BAD_INDEX);
  EXPECT_EQ(spec.RemoveFlavorAt(-1), B_BAD_INDEX);
  EXPECT_EQ(Names(spec), (NameList{"a", "b", "c"}));

  // Removes the held "b" although its add-on flag is off: removal uses the same equality as
  // adding.
  EXPECT_EQ(spec.RemoveFlavor(Flavor("b", 2, true)), B_OK);
  EXPECT_EQ(Names(spec), (NameList{"a", "c"}));
  // Positions close up after a removal, so with "b" gone index 0 is "a" and "c" is what remains.
  EXPECT_EQ(spec.RemoveFlavorAt(0), B_OK);
  EXPECT_EQ(Names(spec), NameList{"c"});
  spec.MakeEmpty();
  EXPECT_EQ(spec.CountFlavors(), 0);
}

TEST(KNFileSpec, StripKeepsFlavorsThatSupportTheBits) {
  struct Case {
    uint32 bits;
    NameList kept;
  };
  // A flavor stays only if it supports all the bits asked for. Asking for x86 and ppc together
  // drops the two single ones and keeps "both". Asking for ANY keeps only the flavor that is
  // itself marked ANY.
  const Case cases[] = {
      {KN_ARCHITECTURE_X86, {"any", "x86", "both"}},
      {KN_ARCHITECTURE_PPC, {"any", "ppc", "both"}},
      {KN_ARCHITECTURE_X86 | KN_ARCHITECTURE_PPC, {"any", "both"}},
      {KN_ARCHITECTURE_ANY, {"any"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    KNFileSpec spec = Spec({Flavor("any", KN_ARCHITECTURE_ANY), Flavor("x86", KN_ARCHITECTURE_X86),
                            Flavor("ppc", KN_ARCHITECTURE_PPC),
                            Flavor("both", KN_ARCHITECTURE_X86 | KN_ARCHITECTURE_PPC)});
    spec.Strip(c.bits);
    EXPECT_EQ(Names(spec), c.kept);
  }
}

TEST(KNFileSpec, SetArithmetic) {
  const KNFileSpec a = Spec({Flavor("a"), Flavor("shared")});
  const KNFileSpec b = Spec({Flavor("shared"), Flavor("b")});

  // A sum keeps the left operand's order and appends what only the right one has, so "shared"
  // appears once, in its left position.
  EXPECT_EQ(Names(a + b), (NameList{"a", "shared", "b"}));
  EXPECT_EQ(Names(a - b), NameList{"a"});
  EXPECT_EQ(Names(b - a), NameList{"b"});
  // The operands stay as they were.
  EXPECT_EQ(Names(a), (NameList{"a", "shared"}));

  KNFileSpec c = a;
  c += b;
  EXPECT_EQ(Names(c), (NameList{"a", "shared", "b"}));
  // Subtracting a flavor that is not held is no error and changes nothing.
  c -= Spec({Flavor("shared"), Flavor("not held")});
  EXPECT_EQ(Names(c), (NameList{"a", "b"}));
}

TEST(KNFileSpec, EqualityIgnoresOrder) {
  struct Case {
    const char* label;
    KNFileSpec a;
    KNFileSpec b;
    bool equal;
  };
  const Case cases[] = {
      {"both empty", KNFileSpec(), KNFileSpec(), true},
      {"same order", Spec({Flavor("a"), Flavor("b")}), Spec({Flavor("a"), Flavor("b")}), true},
      {"other order", Spec({Flavor("a"), Flavor("b")}), Spec({Flavor("b"), Flavor("a")}), true},
      {"one more", Spec({Flavor("a"), Flavor("b")}), Spec({Flavor("a")}), false},
      {"same count, other flavor", Spec({Flavor("a"), Flavor("b")}),
       Spec({Flavor("a"), Flavor("c")}), false},
      {"add-on flag does not count", Spec({Flavor("a", 2, true)}), Spec({Flavor("a", 2, false)}),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Compared both ways round, since a check that only looks for the left flavors in the right
    // list would miss the extra one in "one more".
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
  }
}

TEST(KNFileSpec, CopyAndAssignmentReplaceTheFlavors) {
  const KNFileSpec original = Spec({Flavor("a"), Flavor("b")});
  KNFileSpec copied(original);
  EXPECT_EQ(Names(copied), (NameList{"a", "b"}));

  KNFileSpec assigned = Spec({Flavor("old")});
  assigned = original;
  EXPECT_EQ(Names(assigned), (NameList{"a", "b"}));

  // Assigning a spec to itself must not empty the list before copying from it.
  KNFileSpec& self = assigned;
  assigned = self;
  EXPECT_EQ(Names(assigned), (NameList{"a", "b"}));
}

TEST(KNFileSpecFlat, IsTheCountThenEachFlavorBackToBack) {
  const KNFlavor x("x", "y", 2, 16, 1, true);
  const KNFlavor p("pc", "pn", 1, 3, 4, false);
  KNFileSpec spec = Spec({x, p});

  // The count takes four bytes with the most significant first, so two flavors give 0, 0, 0, 2.
  // The flavors follow with nothing between them.
  Bytes expected = {0, 0, 0, 2};
  for (const KNFlavor* flavor : {&x, &p}) {
    const Bytes flat = FlatBytes(*flavor);
    expected.insert(expected.end(), flat.begin(), flat.end());
  }
  EXPECT_EQ(spec.FlattenedSize(), (ssize_t)expected.size());
  EXPECT_EQ(FlatBytes(spec), expected);
  EXPECT_EQ(FlatBytes(KNFileSpec()), (Bytes{0, 0, 0, 0}));
}

TEST(KNFileSpecFlat, RoundTrips) {
  const KNFileSpec spec = Spec({KNFlavor("x", "y", 2, 16, 1, true), Flavor("second", 1)});
  const Bytes bytes = FlatBytes(spec);
  // Starts with a flavor of its own to show that Unflatten replaces the list and does not add to
  // it.
  KNFileSpec back = Spec({Flavor("stale")});
  ASSERT_EQ(back.Unflatten(KN_FILESPEC_TYPE, bytes.data(), bytes.size()), B_OK);
  EXPECT_EQ(back, spec);
  // Needed beside the equality check, which ignores order.
  EXPECT_EQ(Names(back), (NameList{"x", "second"}));
}

TEST(KNFileSpecFlat, FlattenNeverWritesPastTheBuffer) {
  const KNFileSpec spec = Spec({Flavor("a"), Flavor("b")});
  // Every size short of the full form must return an error, including 0, where the vector's data
  // pointer may be null.
  for (ssize_t size = 0; size < spec.FlattenedSize(); size++) {
    SCOPED_TRACE(size);
    Bytes buffer(size);
    EXPECT_NE(spec.Flatten(buffer.data(), size), B_OK);
  }
}

TEST(KNFileSpecFlat, RepeatedFlavorUnflattensToOne) {
  const Bytes flavor = FlatBytes(Flavor("twice"));
  // The count says two, but the second flavor equals the first. The call still succeeds, so after
  // reading, the list can be shorter than the count.
  Bytes bytes = {0, 0, 0, 2};
  bytes.insert(bytes.end(), flavor.begin(), flavor.end());
  bytes.insert(bytes.end(), flavor.begin(), flavor.end());
  KNFileSpec spec;
  ASSERT_EQ(spec.Unflatten(KN_FILESPEC_TYPE, bytes.data(), bytes.size()), B_OK);
  EXPECT_EQ(Names(spec), NameList{"twice"});
}

TEST(KNFileSpecFlat, WrongTypeCodeLeavesTheSpecAlone) {
  const Bytes bytes = FlatBytes(Spec({Flavor("new")}));
  KNFileSpec spec = Spec({Flavor("old")});
  // The type code is checked before the list is emptied. That differs from damaged bytes, which
  // cost the spec its old flavors.
  EXPECT_EQ(spec.Unflatten(KN_FLAVOR_TYPE, bytes.data(), bytes.size()), B_ERROR);
  EXPECT_EQ(Names(spec), NameList{"old"});
}

TEST(KNFileSpecFlat, DamagedBuffersAreRefusedKeepingWhatWasRead) {
  const KNFlavor first = Flavor("first");
  const KNFileSpec spec = Spec({first, Flavor("second")});
  const Bytes valid = FlatBytes(spec);
  // Four bytes of count plus the whole first flavor. A cut at or beyond this point still holds
  // that flavor complete; a shorter one holds none.
  const size_t secondStart = 4 + first.FlattenedSize();

  // Every cut of a valid form: an exact-size block, so a read past it shows.
  for (size_t length = 0; length < valid.size(); length++) {
    SCOPED_TRACE(length);
    Bytes cut(valid.begin(), valid.begin() + length);
    KNFileSpec back = Spec({Flavor("stale")});
    EXPECT_EQ(back.Unflatten(KN_FILESPEC_TYPE, cut.data(), cut.size()), B_ERROR);
    EXPECT_EQ(Names(back), length < secondStart ? NameList{} : NameList{"first"});
  }

  struct Case {
    const char* label;
    Bytes bytes;
    NameList kept;
  };
  Bytes hugeCount = valid;
  // The count becomes 0xFFFFFFFF while the bytes hold two flavors. Both are read and kept, and
  // then the missing third ends in an error.
  hugeCount[0] = hugeCount[1] = hugeCount[2] = hugeCount[3] = 0xFF;
  Bytes nameWithoutEnd = {0, 0, 0, 1};
  // Zeros fill the buffer up to 21 bytes, then three letters end it at 24 with no zero byte after
  // them.
  nameWithoutEnd.resize(4 + 17, 0);
  nameWithoutEnd.insert(nameWithoutEnd.end(), {'a', 'b', 'c'});
  const Case cases[] = {
      {"count far beyond the bytes", hugeCount, {"first", "second"}},
      {"name without its zero byte", nameWithoutEnd, {}},
      {"three bytes", {0, 0, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    KNFileSpec back = Spec({Flavor("stale")});
    EXPECT_EQ(back.Unflatten(KN_FILESPEC_TYPE, c.bytes.data(), c.bytes.size()), B_ERROR);
    EXPECT_EQ(Names(back), c.kept);
  }

  KNFileSpec back;
  // A null buffer is refused even though the size claims 100 bytes.
  EXPECT_EQ(back.Unflatten(KN_FILESPEC_TYPE, nullptr, 100), B_ERROR);
}

TEST(KNFileSpecFlat, BytesAfterTheCountedFlavorsAreIgnored) {
  Bytes bytes = FlatBytes(Spec({Flavor("only")}));
  bytes[3] = 1;
  bytes.insert(bytes.end(), {1, 2, 3});
  KNFileSpec spec;
  ASSERT_EQ(spec.Unflatten(KN_FILESPEC_TYPE, bytes.data(), bytes.size()), B_OK);
  EXPECT_EQ(Names(spec), NameList{"only"});

  // A count of zero is valid and empties the spec, which still held "only"; the two bytes after it
  // are not looked at.
  const Bytes zero = {0, 0, 0, 0, 9, 9};
  ASSERT_EQ(spec.Unflatten(KN_FILESPEC_TYPE, zero.data(), zero.size()), B_OK);
  EXPECT_EQ(spec.CountFlavors(), 0);
}

TEST(KNFileSpec, PrintsEachFlavorWithItsIndex) {
  const KNFlavor a("ca", "na", 2, 1, 2, false);
  const KNFlavor b("cb", "nb", 1, 3, 4, true);
  testing::internal::CaptureStdout();
  a.PrintToStream();
  b.PrintToStream();
  const std::string flavorLines = testing::internal::GetCapturedStdout();
  // The expected text is taken from what the flavors print themselves, so a change to their format
  // does not break this test. The split relies on each flavor printing exactly one line.
  const std::string lineA = flavorLines.substr(0, flavorLines.find('\n') + 1);
  const std::string lineB = flavorLines.substr(lineA.size());

  testing::internal::CaptureStdout();
  Spec({a, b}).PrintToStream();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "KNFileSpec:\nFlavor 0:\n" + lineA + "Flavor 1:\n" + lineB);

  testing::internal::CaptureStdout();
  KNFileSpec().PrintToStream();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "KNFileSpec:\n");
}

}  // namespace
