// Files read, written and removed below a root directory: names that would
// leave it, and symbolic links on the way, never reach anything outside.
#include <Message.h>
#include <knFile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FileTestSupport.h"

namespace {

namespace fs = std::filesystem;

TEST(NameStaysBelow, OnlyRelativeNamesWithoutAParentComponent) {
  const struct {
    const char* name;
    bool below;
  } cases[] = {
      {"f", true},       {"a/b/f", true}, {"a//b", true},    {"./a", true},     {"...", true},
      {"..a/b..", true}, {"a/.b", true},  {"", false},       {"/abs/f", false}, {"/", false},
      {"..", false},     {"../f", false}, {"a/../f", false}, {"a/..", false},   {"a//../f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.below, knNameStaysBelow(c.name));
  }
  EXPECT_FALSE(knNameStaysBelow(nullptr));
  EXPECT_FALSE(knHasParentComponent(nullptr));
  EXPECT_TRUE(knHasParentComponent("/abs/../f"));
  EXPECT_FALSE(knHasParentComponent("/abs/f"));
}

// A root with a directory `outside` beside it, and links from inside the root
// to places outside it and inside it.
class Below : public FileTransferTest {
 protected:
  void SetUp() override {
    FileTransferTest::SetUp();
    root = Path("root");
    outside = Path("outside");
    fs::create_directories(root + "/inner");
    fs::create_directories(outside);
    WriteFile(outside + "/f", "outside");
    WriteFile(root + "/inner/f", "inside");
    fs::create_directory_symlink(outside, root + "/out");            // absolute, leads out
    fs::create_directory_symlink("../outside", root + "/up");        // relative, leads out
    fs::create_directory_symlink("inner", root + "/sideways");       // stays inside
    fs::create_symlink(outside + "/f", root + "/inner/to-outside");  // a file outside
  }

  // Everything below `outside`, as it was made.
  void ExpectOutsideUntouched() {
    EXPECT_EQ(Listing(outside), std::vector<std::string>{"f"});
    EXPECT_EQ(ReadFile(outside + "/f"), "outside");
  }

  std::string root;
  std::string outside;
};

TEST_F(Below, WritingMakesTheDirectoriesBelowTheRootAndReadingGivesTheFileBack) {
  const std::string contents = "the contents";
  const BMessage message =
      FileMessage(&contents, {{"note", {B_STRING_TYPE, std::string("kept\0", 5)}}});
  const std::string newRoot = Path("new/root");
  ASSERT_TRUE(knMessageToFileBelow(newRoot.c_str(), "x/y/f", &message, 4242));
  EXPECT_EQ(ReadFile(newRoot + "/x/y/f"), contents);
  EXPECT_EQ(ModificationTime(newRoot + "/x/y/f"), 4242);
  EXPECT_EQ(Listing(newRoot + "/x/y"), std::vector<std::string>{"f"});

  BMessage read(kFileMessageCode);
  ASSERT_TRUE(knFileToMessageBelow(newRoot.c_str(), "x//y/f", &read));
  const void* data;
  ssize_t size;
  ASSERT_EQ(read.FindData("knData", B_ANY_TYPE, &data, &size), B_OK);
  EXPECT_EQ(std::string(static_cast<const char*>(data), static_cast<size_t>(size)), contents);
  BMessage attributes;
  ASSERT_EQ(read.FindMessage("knAttrs", &attributes), B_OK);
  EXPECT_STREQ(attributes.FindString("note"), "kept");

  // The working directory is the root when none is named.
  const std::string relative = Relative() + "/cwd/f";
  ASSERT_TRUE(knMessageToFileBelow("", relative.c_str(), &message, 7));
  EXPECT_EQ(ReadFile(Path("cwd/f")), contents);
  EXPECT_TRUE(knRemoveFileBelow("", relative.c_str()));
  EXPECT_FALSE(fs::exists(Path("cwd/f")));
}

TEST_F(Below, NamesAndLinksThatLeadOutAreRefused) {
  const std::string contents = "hostile";
  const BMessage message = FileMessage(&contents, {});
  const std::string upward = "../" + fs::path(outside).filename().string() + "/f";
  const std::string absolute = outside + "/f";
  const char* names[] = {
      upward.c_str(),    // a parent component
      "inner/../../f",   // one that climbs out after going in
      absolute.c_str(),  // absolute
      "out/f",           // through an absolute link
      "up/f",            // through a relative link that climbs out
      "sideways/f",      // through a link, even one that stays inside
      "out/new/f",       // a directory to make behind a link
      "",                // nothing
      "inner/",          // a directory, no file
      "inner/.",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(knMessageToFileBelow(root.c_str(), name, &message, 1));
    BMessage read;
    EXPECT_FALSE(knFileToMessageBelow(root.c_str(), name, &read));
    EXPECT_TRUE(read.IsEmpty());
    EXPECT_FALSE(knRemoveFileBelow(root.c_str(), name));
    ExpectOutsideUntouched();
  }
  EXPECT_EQ(ReadFile(root + "/inner/f"), "inside");
  EXPECT_FALSE(knMessageToFileBelow(nullptr, "f", &message, 1));
  EXPECT_FALSE(knMessageToFileBelow(root.c_str(), "f", nullptr, 1));
  EXPECT_FALSE(knFileToMessageBelow(root.c_str(), "inner/f", nullptr));
}

TEST_F(Below, ALinkAtTheNameIsNeitherReadNorWrittenThrough) {
  BMessage read;
  EXPECT_FALSE(knFileToMessageBelow(root.c_str(), "inner/to-outside", &read));
  EXPECT_TRUE(read.IsEmpty());

  // Writing puts a plain file in the link's place; removing takes the link.
  const std::string contents = "replaces the link";
  const BMessage message = FileMessage(&contents, {});
  ASSERT_TRUE(knMessageToFileBelow(root.c_str(), "inner/to-outside", &message, 9));
  EXPECT_FALSE(fs::is_symlink(root + "/inner/to-outside"));
  EXPECT_EQ(ReadFile(root + "/inner/to-outside"), contents);
  ExpectOutsideUntouched();

  fs::create_symlink(outside + "/f", root + "/inner/again");
  EXPECT_TRUE(knRemoveFileBelow(root.c_str(), "inner/again"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/inner/again")));
  ExpectOutsideUntouched();
}

TEST_F(Below, OnlyAPlainFileIsRead) {
  ASSERT_EQ(mkfifo((root + "/inner/fifo").c_str(), 0600), 0);
  const char* names[] = {"inner/fifo", "inner", "missing/f", "inner/missing"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    BMessage read;
    EXPECT_FALSE(knFileToMessageBelow(root.c_str(), name, &read));
    EXPECT_TRUE(read.IsEmpty());
  }
  // A root that does not exist holds nothing, and reading does not make it.
  BMessage read;
  EXPECT_FALSE(knFileToMessageBelow(Path("no-root").c_str(), "f", &read));
  EXPECT_FALSE(fs::exists(Path("no-root")));
}

}  // namespace
