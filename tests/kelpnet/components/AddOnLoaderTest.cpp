// Building distributable objects from archives: add-on loading once per
// process, sharing by path, unloading after the last object, relative names,
// the symbol lookup and the failure lines.
#include <KNDistributableObject.h>
#include <KNFileSpec.h>
#include <KNWildPathSorter.h>
#include <KNWorker.h>
#include <KelpnetDefs.h>
#include <Message.h>
#include <gtest/gtest.h>
#include <knAddOn.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "TestAddOnSupport.h"

namespace {

using kntest::AddOnArchive;
using kntest::kTestAddOnName;

// The load and unload counters and the add-on table belong to the whole process and keep counting
// from test to test. Each test therefore works with differences from the values SetUp() recorded,
// which also hides an entry that an earlier test left in the table.
class AddOnLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loadsBefore = knTestAddOnLoads;
    unloadsBefore = knTestAddOnUnloads;
    tableBefore = knAddOnTag::CountLoadedAddOns();
    // An image that is still mapped here would not be loaded again, and the load counts below
    // would be off. A fatal failure in SetUp() makes gtest skip the test body.
    ASSERT_FALSE(kntest::IsLoadedAsLibrary(kntest::Absolute(kTestAddOnName)));
  }

  int Loads() const { return knTestAddOnLoads - loadsBefore; }
  int Unloads() const { return knTestAddOnUnloads - unloadsBefore; }
  int32 TableGrowth() const { return knAddOnTag::CountLoadedAddOns() - tableBefore; }

  int loadsBefore = 0;
  int unloadsBefore = 0;
  int32 tableBefore = 0;
};

// A directory of its own under the system's temporary directory, removed
// again at the end; the working directory is restored too.
class ScratchDirectory {
 public:
  // mkdtemp() overwrites the X characters in place, so the template has to be a writable array. If
  // it fails, fPath stays empty, which the tests check before they change directory.
  ScratchDirectory() {
    char name[] = "/tmp/kn-addon-XXXXXX";
    fPath = mkdtemp(name) != nullptr ? name : "";
    char cwd[PATH_MAX];
    fOldCwd = getcwd(cwd, sizeof(cwd)) != nullptr ? cwd : "";
    // Absolute() prefixes the current working directory, so the build's copy must be located now,
    // before a test changes directory.
    fTestAddOn = kntest::Absolute(kTestAddOnName);
  }
  // Going back comes first, so that the process no longer stands inside the tree being removed and
  // later tests find the relative add-on name again. Objects built from a copy in here should be
  // deleted before this runs if their image is to be unloaded while its file exists.
  ~ScratchDirectory() {
    if (!fOldCwd.empty()) {
      EXPECT_EQ(0, chdir(fOldCwd.c_str()));
    }
    // With an error_code, remove_all() reports file system errors through it instead of throwing
    // out of the destructor.
    std::error_code ignored;
    if (!fPath.empty()) std::filesystem::remove_all(fPath, ignored);
  }
  const std::string& Path() const { return fPath; }

  // Copies the build's test add-on to the same relative name below here.
  void CopyTestAddOn() const {
    // copy_file() does not create missing directories. This path has to match the directory part
    // of kTestAddOnName.
    std::filesystem::create_directories(fPath + "/add-ons/x86");
    std::filesystem::copy_file(fTestAddOn, fPath + "/" + kTestAddOnName);
  }

 private:
  std::string fPath;
  std::string fOldCwd;
  std::string fTestAddOn;  // the build's copy
};

TEST_F(AddOnLoaderTest, ObjectsNamingOnePathShareOneImageUntilTheLastIsDeleted) {
  const BMessage archive = AddOnArchive("TestWorker");
  KNDistributableObject* first = KNCreateDistributableObject(archive);
  KNDistributableObject* second = KNCreateDistributableObject(archive);
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  KNWorker* worker = dynamic_cast<KNWorker*>(first);
  ASSERT_NE(nullptr, worker);
  EXPECT_STREQ("TestWorker", worker->GetName());
  EXPECT_EQ(1, Loads());
  EXPECT_EQ(1, TableGrowth());

  // The second object still refers to the image, so the table entry and the mapping must survive
  // this deletion.
  KNDeleteDistributableObject(first);
  EXPECT_EQ(0, Unloads());
  EXPECT_TRUE(kntest::IsLoadedAsLibrary(kntest::Absolute(kTestAddOnName)));

  KNDeleteDistributableObject(second);
  EXPECT_EQ(1, Unloads());
  EXPECT_EQ(0, TableGrowth());
  EXPECT_FALSE(kntest::IsLoadedAsLibrary(kntest::Absolute(kTestAddOnName)));
}

// Works one level below the object functions: two tags obtained from one spec are distinct
// objects, but both point to the same add-on entry. Deleting a tag gives up its reference, and the
// second deletion unloads the image.
TEST_F(AddOnLoaderTest, TagsHoldOneSharedEntryUnderTheAbsolutePath) {
  KNFileSpec spec;
  spec.AddFlavor(KNFlavor(kTestAddOnName, KN_ARCHITECTURE_X86, true));
  knAddOnTag* first = knAddOnTag::GetTag(spec);
  knAddOnTag* second = knAddOnTag::GetTag(spec);
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  ASSERT_EQ(1, first->CountAddOns());
  ASSERT_EQ(1, second->CountAddOns());
  EXPECT_EQ(first->AddOnAt(0), second->AddOnAt(0));
  EXPECT_EQ(kntest::Absolute(kTestAddOnName), first->AddOnAt(0)->GetPath());
  delete first;
  EXPECT_EQ(0, Unloads());
  delete second;
  EXPECT_EQ(1, Unloads());
}

// One archive carries the relative name and the other the absolute one. Sharing works because the
// table is keyed by the resolved path, so both lead to one load and one entry.
TEST_F(AddOnLoaderTest, RelativeAndAbsoluteNamesOfOneFileShareTheEntry) {
  const std::string absolute = kntest::Absolute(kTestAddOnName);
  KNDistributableObject* relative = KNCreateDistributableObject(AddOnArchive("TestWorker"));
  KNDistributableObject* full =
      KNCreateDistributableObject(AddOnArchive("TestWorker", absolute.c_str()));
  ASSERT_NE(nullptr, relative);
  ASSERT_NE(nullptr, full);
  EXPECT_EQ(1, Loads());
  EXPECT_EQ(1, TableGrowth());
  KNDeleteDistributableObject(relative);
  KNDeleteDistributableObject(full);
  EXPECT_EQ(1, Unloads());
}

TEST_F(AddOnLoaderTest, RelativeNameIsResolvedInTheCurrentWorkingDirectory) {
  // Built before the directory changes, because AddOnArchive() expects the named file to exist
  // where it is called. The archive itself carries just the relative name, so it can be resolved
  // differently later.
  const BMessage archive = AddOnArchive("TestWorker");
  KNDistributableObject* here = KNCreateDistributableObject(archive);
  ASSERT_NE(nullptr, here);
  {
    // The inner block ends this object's life before `here` is deleted, so the working directory
    // is back by then.
    ScratchDirectory elsewhere;
    ASSERT_FALSE(elsewhere.Path().empty());
    ASSERT_EQ(0, chdir(elsewhere.Path().c_str()));

    // Nothing under that name there: the same archive cannot be built.
    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, KNCreateDistributableObject(archive));
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, output.find("knAddOnTag:Error, couldn't load add-on image from "
                                             "file [add-ons/x86/TestWorker]\n"))
        << output;
    EXPECT_NE(std::string::npos, output.find("KNCreateDistributableObject: ERROR, couldn't "
                                             "instantiate object (no add-on file available?)\n"))
        << output;
    // The one entry is the image held by `here`; the failed attempt added nothing.
    EXPECT_EQ(1, TableGrowth());

    // A copy there is another file under another absolute path: loaded anew.
    elsewhere.CopyTestAddOn();
    KNDistributableObject* there = KNCreateDistributableObject(archive);
    ASSERT_NE(nullptr, there);
    // One load for `here` and one for the copy. Identical contents do not matter, since the
    // absolute paths differ.
    EXPECT_EQ(2, Loads());
    EXPECT_EQ(2, TableGrowth());
    KNDeleteDistributableObject(there);
    // Just the copy's image went away; the build's own stays mapped until `here` is deleted.
    EXPECT_EQ(1, Unloads());
  }
  KNDeleteDistributableObject(here);
  EXPECT_EQ(2, Unloads());
}

// Archives that must fail, each with the lines it must print; none may leave
// an add-on referenced.
struct FailingArchive {
  const char* what;
  // A function rather than a finished message, so the archive is built inside the running test,
  // where the checks in AddOnArchive() are reported against that test.
  std::function<BMessage()> make;
  std::vector<std::string> lines;
  int loads;  // how often the add-on is loaded on the way (and unloaded again)
};

class FailingArchiveTest : public AddOnLoaderTest,
                           public ::testing::WithParamInterface<FailingArchive> {};

// Expecting the same number of unloads as loads shows that a failure after loading gives the image
// back. Each line is searched for separately, so further output and the order of the lines are not
// checked.
TEST_P(FailingArchiveTest, ReturnsNullPrintsItsLinesAndReleasesTheAddOn) {
  const FailingArchive& c = GetParam();
  const BMessage archive = c.make();
  testing::internal::CaptureStdout();
  KNDistributableObject* object = KNCreateDistributableObject(archive);
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(nullptr, object);
  for (const std::string& line : c.lines)
    EXPECT_NE(std::string::npos, output.find(line)) << "missing: " << line << "\nin: " << output;
  EXPECT_EQ(c.loads, Loads());
  EXPECT_EQ(c.loads, Unloads());
  EXPECT_EQ(0, TableGrowth());
}

// Builds the message for a symbol lookup that failed. In Instantiate__11NoSuchClassP8BMessage the
// 11 is the length of "NoSuchClass" and the 8 that of "BMessage". The path is resolved while the
// parameter list is being set up, not in the test, so both must happen in the same working
// directory.
std::string AddOnFileLine(const char* symbol) {
  return std::string("knAddOn::InstantiateObject:  Couldn't find function [") + symbol +
         "] in add-on file [" + kntest::Absolute(kTestAddOnName) + "].\n";
}

// Printed when the add-on stage was passed but no object came out. It has two spaces after the
// colon, unlike the "no add-on file available" line, and the search is exact.
const char kNotBuilt[] =
    "KNCreateDistributableObject:  ERROR, couldn't instantiate KNDistributableObject!\n";

// Without a spec there is no file to open, hence 0 loads. The other cases expect 1, because the
// class entry is not examined until the add-on is in memory. For the 600-character class the
// expected text stops after three C's, leaving open how the rest of the name is printed. The
// `what` strings become test name suffixes, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Archives, FailingArchiveTest,
    ::testing::Values(
        FailingArchive{"NoAddOnSpec",
                       [] {
                         BMessage archive;
                         archive.AddString("class", "TestWorker");
                         return archive;
                       },
                       {"KNCreateDistributableObject: ERROR, couldn't find KN_NAME_ADDONSPEC "
                        "(\"knAddOnSpec\") field in archive msg!\n"},
                       0},
        FailingArchive{"NoClass",
                       [] { return AddOnArchive(nullptr); },
                       {"knAddOn::InstantiateObject:  no class entry found in archive (are you "
                        "sure your Archive() called <superclass>::Archive?)\n",
                        kNotBuilt},
                       1},
        FailingArchive{"UnknownClass",
                       [] { return AddOnArchive("NoSuchClass"); },
                       {AddOnFileLine("Instantiate__11NoSuchClassP8BMessage"), kNotBuilt},
                       1},
        FailingArchive{
            "NotDistributable",
            [] { return AddOnArchive("TestPlainArchivable"); },
            {"knAddOn::InstantiateObject:  Object wasn't an KNDistributableObject!\n", kNotBuilt},
            1},
        FailingArchive{"LastClassValueCounts",
                       [] {
                         BMessage archive = AddOnArchive("TestWorker");
                         // AddString() appends a second value instead of replacing the first, so
                         // the field holds TestWorker and then NoSuchClass. The failure shows that
                         // the valid first value is not used as a fallback.
                         archive.AddString("class", "NoSuchClass");
                         return archive;
                       },
                       {AddOnFileLine("Instantiate__11NoSuchClassP8BMessage"), kNotBuilt},
                       1},
        FailingArchive{
            "ClassNameTooLongForASymbol",
            [] { return AddOnArchive(std::string(600, 'C').c_str()); },
            {"knAddOn::InstantiateObject:  Couldn't find function [Instantiate__600CCC", kNotBuilt},
            1}),
    [](const ::testing::TestParamInfo<FailingArchive>& info) { return info.param.what; });

// The reverse of the LastClassValueCounts case: here the unknown class comes first and the usable
// one last, so building succeeds.
TEST_F(AddOnLoaderTest, LastOfTwoClassValuesIsTheClassBuilt) {
  BMessage archive = AddOnArchive("NoSuchClass");
  archive.AddString("class", "TestWorker");
  KNDistributableObject* object = KNCreateDistributableObject(archive);
  ASSERT_NE(nullptr, object);
  EXPECT_NE(nullptr, dynamic_cast<KNWorker*>(object));
  KNDeleteDistributableObject(object);
  EXPECT_EQ(1, Unloads());
}

TEST_F(AddOnLoaderTest, ForeignArchitectureFlavorsLeaveTheProgramsOwnClasses) {
  KNWildPathSorter original;
  BMessage archive;
  ASSERT_EQ(B_OK, original.Archive(&archive));
  KNFileSpec foreign;
  ASSERT_EQ(B_OK, foreign.AddFlavor(KNFlavor("add-ons/ppc/KNWildPathSorter",
                                             "add-ons/ppc/KNWildPathSorter", KN_ARCHITECTURE_PPC,
                                             1234, 5678, true)));
  // ReplaceFlat() succeeds only if the field is already present, so this also shows that the
  // sorter's own archive carries an add-on spec. Afterwards the spec lists nothing but a PPC
  // flavor.
  ASSERT_EQ(B_OK, archive.ReplaceFlat(KN_NAME_ADDONSPEC, &foreign));

  KNDistributableObject* object = KNCreateDistributableObject(archive);
  ASSERT_NE(nullptr, object);
  KNWildPathSorter* sorter = dynamic_cast<KNWildPathSorter*>(object);
  ASSERT_NE(nullptr, sorter);
  EXPECT_STREQ("wildpath", sorter->GetName());
  // The object exists although no add-on entry was made, so its class came from the program
  // itself.
  EXPECT_EQ(0, TableGrowth());
  KNDeleteDistributableObject(object);

  // A class the program does not have cannot be built that way.
  BMessage unknown;
  unknown.AddString("class", "NoSuchClass");
  unknown.AddFlat(KN_NAME_ADDONSPEC, &foreign);
  testing::internal::CaptureStdout();
  EXPECT_EQ(nullptr, KNCreateDistributableObject(unknown));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find(kNotBuilt));
}

TEST_F(AddOnLoaderTest, RelativeNameThatDoesNotFitThePathBufferIsRefused) {
  // Resolved before the directory changes, since each copy below is made from this file.
  const std::string addOn = kntest::Absolute(kTestAddOnName);
  ScratchDirectory scratch;
  ASSERT_FALSE(scratch.Path().empty());
  ASSERT_EQ(0, chdir(scratch.Path().c_str()));
  // One level adds 191 bytes, the slash included, while the component itself stays within the
  // usual 255-byte limit for a file name.
  const std::string component(190, 'd');
  auto descend = [&component] {
    return mkdir(component.c_str(), 0700) == 0 && chdir(component.c_str()) == 0;
  };
  // Each name names a real copy of the add-on, which would load were it not
  // for the length of the path.
  auto expectRefused = [&addOn](const std::string& name) {
    std::filesystem::create_directories(std::filesystem::path(name).parent_path().empty()
                                            ? std::filesystem::path(".")
                                            : std::filesystem::path(name).parent_path());
    std::filesystem::copy_file(addOn, name);
    KNFileSpec spec;
    ASSERT_EQ(B_OK, spec.AddFlavor(KNFlavor(name.c_str(), KN_ARCHITECTURE_X86, 1, 1, true)));
    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, knAddOnTag::GetTag(spec));
    // Compares the whole output, so exactly this one line may be printed, with the name as it was
    // given and not the resolved path.
    EXPECT_EQ("knAddOnTag:Error, couldn't load add-on image from file [" + name + "]\n",
              testing::internal::GetCapturedStdout());
  };

  // About 1930 bytes of working directory: a 211-byte name does not fit.
  for (int i = 0; i < 10; i++) ASSERT_TRUE(descend());
  expectRefused(std::string(200, 'n') + "/TestWorker");
  // Past 2048 bytes the working directory itself does not fit.
  ASSERT_TRUE(descend());
  expectRefused("TestWorker");
  EXPECT_EQ(0, Loads());
  EXPECT_EQ(0, TableGrowth());
}

TEST_F(AddOnLoaderTest, IdsAreConsecutiveAndNeverTravelInArchives) {
  KNWildPathSorter first;
  KNWildPathSorter second;
  // Holds because no other distributable object is created between the two sorters.
  EXPECT_EQ(first.GetId() + 1, second.GetId());

  BMessage archive;
  ASSERT_EQ(B_OK, first.Archive(&archive));
  KNDistributableObject* copy = KNCreateDistributableObject(archive);
  ASSERT_NE(nullptr, copy);
  // A copy that took its id from the archive would have the id of `first`, which is smaller than
  // that of `second`.
  EXPECT_GT(copy->GetId(), second.GetId());
  KNDeleteDistributableObject(copy);

  KNDistributableObject* fromAddOn = KNCreateDistributableObject(AddOnArchive("TestWorker"));
  ASSERT_NE(nullptr, fromAddOn);
  BMessage workerArchive;
  ASSERT_EQ(B_OK, fromAddOn->Archive(&workerArchive));
  KNDistributableObject* rebuilt = KNCreateDistributableObject(workerArchive);
  ASSERT_NE(nullptr, rebuilt);
  EXPECT_EQ(fromAddOn->GetId() + 1, rebuilt->GetId());
  // The add-on's own spec names the same relative file: still one image.
  EXPECT_EQ(1, Loads());
  KNDeleteDistributableObject(rebuilt);
  KNDeleteDistributableObject(fromAddOn);
  EXPECT_EQ(1, Unloads());
}

TEST_F(AddOnLoaderTest, DeletingNullDoesNothing) {
  testing::internal::CaptureStdout();
  KNDeleteDistributableObject(nullptr);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(0, TableGrowth());
}

// After a plain delete the tags are never released, so the image and its table entry remain for
// the rest of the process. Using a separate path keeps the build's own add-on unloaded, as SetUp()
// demands for the tests that follow.
TEST_F(AddOnLoaderTest, DeletingDirectlyWarnsAndKeepsTheAddOnLoaded) {
  // A copy of the add-on of its own, since it stays loaded for good.
  ScratchDirectory scratch;
  ASSERT_FALSE(scratch.Path().empty());
  scratch.CopyTestAddOn();
  const std::string copy = scratch.Path() + "/" + kTestAddOnName;
  KNDistributableObject* object =
      KNCreateDistributableObject(AddOnArchive("TestWorker", copy.c_str()));
  ASSERT_NE(nullptr, object);
  ASSERT_EQ(1, Loads());

  testing::internal::CaptureStdout();
  delete object;
  EXPECT_EQ(
      "KNDistributableObject::~KNDistributableObject:  WARNING, leaking add-on tags!  To "
      "avoid this, use KNDeleteDistributableObject() to delete objects you created with "
      "KNCreateDistributableObject()\n",
      testing::internal::GetCapturedStdout());
  EXPECT_EQ(0, Unloads());
  EXPECT_TRUE(kntest::IsLoadedAsLibrary(copy));
  EXPECT_EQ(1, TableGrowth());
}

// The counterpart of the warning above: an object made with new was given no tags, so its
// destructor has nothing to report.
TEST_F(AddOnLoaderTest, PlainObjectsHoldNoAddOnsAndMayBeDeletedDirectly) {
  testing::internal::CaptureStdout();
  delete new KNWildPathSorter;
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST(ArchitectureBits, ThisBuildIsX86) { EXPECT_EQ(2u, KNGetArchitectureBits()); }

}  // namespace
