/*
 * Turns packed messages into files with knMessageToFile and inspects what is then on disk:
 * contents, attributes, modification time, mode and the names in the directory. Round trips get
 * their message from knFileToMessage; FileMessage and hand-built messages supply the other cases.
 * A replaced file has to be a new inode under the old name, so that readers of the old one are
 * undisturbed and a failure midway changes nothing. The last test works in a forked child and
 * reports back through its exit status.
 */
#include <Message.h>
#include <fcntl.h>
#include <knFile.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "FileTestSupport.h"

namespace {

using Writing = FileTransferTest;

const type_code kCustomType = B_MAKE_TYPE_CODE('w', 'h', 'o', 'a');

Attributes SampleAttributes() {
  int64 big = 0x0102030405060708LL;
  std::string raw(3000, '\0');
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(i % 253);
  return {
      {"note", {B_STRING_TYPE, std::string("some text\0", 10)}},
      {"big", {B_INT64_TYPE, std::string(reinterpret_cast<const char*>(&big), 8)}},
      {"raw", {B_RAW_TYPE, raw}},
      {"flag", {kCustomType, std::string()}},
  };
}

// A file with the sample attributes, packed as a peer would send it.
BMessage PackedSample(const std::string& path, const std::string& contents) {
  // A free function has to name the fixture to reach its static helpers. Since it returns a value,
  // a failed pack can only be recorded with EXPECT_TRUE and does not end the test.
  FileTransferTest::WriteFile(path, contents);
  for (const auto& [name, attribute] : SampleAttributes())
    FileTransferTest::SetAttribute(path, name, attribute.type, attribute.bytes);
  BMessage message(FileTransferTest::kFileMessageCode);
  EXPECT_TRUE(knFileToMessage(path.c_str(), &message));
  return message;
}

TEST_F(Writing, RoundTripIntoNewNestedDirectoriesKeepsContentsAttributesAndTime) {
  // 17 counts the embedded null and the final 0xff: 9 bytes up to the newline, 1 null, 6 letters
  // and 1 more.
  const std::string contents = std::string("line one\n\0binary\xff", 17);
  const BMessage message = PackedSample(Path("original"), contents);

  const std::string copy = Path("x/y/z/copy");
  ASSERT_TRUE(knMessageToFile(copy.c_str(), &message, 123456789));
  EXPECT_TRUE(std::filesystem::is_directory(Path("x/y/z")));
  EXPECT_EQ(ReadFile(copy), contents);
  EXPECT_EQ(ReadAttributes(copy), SampleAttributes());
  EXPECT_EQ(ModificationTime(copy), 123456789);
  EXPECT_EQ(Listing(Path("x/y/z")), std::vector<std::string>{"copy"});
}

TEST_F(Writing, RelativePathsStartAtTheCurrentDirectory) {
  const BMessage message = PackedSample(Path("original"), "relative");
  const std::string relative = Relative() + "/r/s/copy";
  ASSERT_TRUE(knMessageToFile(relative.c_str(), &message, 1000));
  EXPECT_EQ(ReadFile(Path("r/s/copy")), "relative");
  EXPECT_EQ(ReadAttributes(Path("r/s/copy")), SampleAttributes());
  EXPECT_EQ(ModificationTime(Path("r/s/copy")), 1000);
}

TEST_F(Writing, EmptyFileComesBackEmptyWithItsAttributes) {
  const BMessage message = PackedSample(Path("original"), "");
  // Makes sure this case is the one without knData, which the writer has to take as length zero
  // and not as an error.
  ASSERT_FALSE(message.HasField("knData"));
  const std::string copy = Path("copy");
  ASSERT_TRUE(knMessageToFile(copy.c_str(), &message, 42));
  EXPECT_EQ(std::filesystem::file_size(copy), 0u);
  EXPECT_EQ(ReadAttributes(copy), SampleAttributes());
  EXPECT_EQ(ModificationTime(copy), 42);
}

TEST_F(Writing, MessageWithoutAttributeFieldsWritesAFileWithoutAttributes) {
  const std::string contents = "no attributes";
  // An empty attribute list differs from having no knAttrs field at all, which the failure test
  // further down expects to be refused.
  const BMessage message = FileMessage(&contents, {});
  ASSERT_TRUE(knMessageToFile(Path("copy").c_str(), &message, 7));
  EXPECT_EQ(ReadFile(Path("copy")), contents);
  EXPECT_TRUE(ReadAttributes(Path("copy")).empty());
}

TEST_F(Writing, MultivaluedAttributeWarnsAndKeepsItsFirstValue) {
  BMessage message(FileTransferTest::kFileMessageCode);
  BMessage attributeMessage;
  // A message field may hold several values but a file attribute holds one, so 22 is dropped with
  // a warning and the call still returns true.
  ASSERT_EQ(attributeMessage.AddInt32("multi", 11), B_OK);
  ASSERT_EQ(attributeMessage.AddInt32("multi", 22), B_OK);
  ASSERT_EQ(message.AddMessage("knAttrs", &attributeMessage), B_OK);

  const std::string copy = Path("copy");
  std::string printed = Printed([&] { EXPECT_TRUE(knMessageToFile(copy.c_str(), &message, 5)); });
  EXPECT_EQ(printed,
            "knMessageToFile:  WARNING:  Count wasn't 1, do we have multivalued file attributes "
            "now???\n");
  int32 first = 11;
  EXPECT_EQ(
      ReadAttributes(copy),
      (Attributes{{"multi", {B_INT32_TYPE, std::string(reinterpret_cast<char*>(&first), 4)}}}));
}

TEST_F(Writing, ExistingFileIsReplacedWhileReadersKeepTheOldOne) {
  const std::string target = Path("lib/add-on");
  std::filesystem::create_directories(Path("lib"));
  const std::string oldContents(8192, 'o');
  WriteFile(target, oldContents);
  SetAttribute(target, "stale", B_STRING_TYPE, std::string("old\0", 4));
  ASSERT_EQ(chmod(target.c_str(), 0750), 0);
  struct stat before;
  ASSERT_EQ(stat(target.c_str(), &before), 0);

  // A process that has the library open and mapped, as a loader would.
  int fd = open(target.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  void* mapped = mmap(nullptr, oldContents.size(), PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(mapped, MAP_FAILED);

  const std::string newContents = "the new add-on";
  const BMessage message = FileMessage(&newContents, {{"fresh", {B_INT32_TYPE, "\1\2\3\4"}}});
  ASSERT_TRUE(knMessageToFile(target.c_str(), &message, 99));

  // Two 4096-byte pages are mapped. Had the file been cut in place to the 14 new bytes, reading
  // the second page would raise SIGBUS; replacing the file by name keeps the old inode alive for
  // its mappings and descriptors.
  EXPECT_EQ(std::string(static_cast<const char*>(mapped), oldContents.size()), oldContents);
  // One byte more than the old size is asked for, so a result of exactly 8192 also shows that the
  // open file did not grow.
  std::string viaOpenFile(oldContents.size() + 1, '\0');
  EXPECT_EQ(pread(fd, &viaOpenFile[0], viaOpenFile.size(), 0),
            static_cast<ssize_t>(oldContents.size()));
  viaOpenFile.resize(oldContents.size());
  EXPECT_EQ(viaOpenFile, oldContents);
  munmap(mapped, oldContents.size());
  close(fd);

  struct stat after;
  ASSERT_EQ(stat(target.c_str(), &after), 0);
  // The descriptor held the old inode while the new file was made, so its number could not have
  // been used again.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0750u);
  EXPECT_EQ(ReadFile(target), newContents);
  EXPECT_EQ(ReadAttributes(target), (Attributes{{"fresh", {B_INT32_TYPE, "\1\2\3\4"}}}));
  EXPECT_EQ(ModificationTime(target), 99);
  EXPECT_EQ(Listing(Path("lib")), std::vector<std::string>{"add-on"});
}

TEST_F(Writing, SetIdBitsOfTheReplacedFileAreNotPassedOn) {
  const std::string target = Path("tool");
  WriteFile(target, "old");
  // 04755 is 0755 with the set-user-ID bit. The permission bits carry over, but the new contents
  // must not run with the owner's identity: 04755 & 0777 = 0755.
  ASSERT_EQ(chmod(target.c_str(), 04755), 0);
  const std::string contents = "new";
  const BMessage message = FileMessage(&contents, {});
  ASSERT_TRUE(knMessageToFile(target.c_str(), &message, 1));
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(Writing, LinkAtTheTargetIsReplacedNotWrittenThrough) {
  const std::string elsewhere = Path("elsewhere");
  WriteFile(elsewhere, "must stay");
  // Opening the link for writing would follow it and overwrite elsewhere; replacing the name
  // itself leaves elsewhere alone and turns link into a regular file.
  std::filesystem::create_symlink(elsewhere, Path("link"));
  const std::string contents = "arrived";
  const BMessage message = FileMessage(&contents, {});
  ASSERT_TRUE(knMessageToFile(Path("link").c_str(), &message, 3));
  EXPECT_EQ(ReadFile(elsewhere), "must stay");
  EXPECT_FALSE(std::filesystem::is_symlink(Path("link")));
  EXPECT_EQ(ReadFile(Path("link")), "arrived");
  EXPECT_EQ(ModificationTime(Path("link")), 3);
}

// Each of these fails after the new contents are written; the old file must
// be untouched and no scratch file left beside it.
TEST_F(Writing, FailureMidwayLeavesTheOldFileAndNoScratchFile) {
  const std::string contents = "new contents";
  const std::string longName(B_ATTR_NAME_LENGTH - 5, 'n');  // one over what a name may hold
  BMessage withoutAttributes(kFileMessageCode);
  ASSERT_EQ(withoutAttributes.AddData("knData", B_ANY_TYPE, contents.data(),
                                      static_cast<ssize_t>(contents.size())),
            B_OK);
  // printed is the whole text expected. A message without knAttrs fails silently, while a rejected
  // attribute is named with its size, 3 bytes for "xyz".
  struct Case {
    const char* what;
    BMessage message;
    std::string printed;
  } cases[] = {
      {"no knAttrs", withoutAttributes, ""},
      {"attribute name too long",
       FileMessage(&contents, {{"fine", {B_INT32_TYPE, "abcd"}}, {longName, {B_RAW_TYPE, "xyz"}}}),
       "knMessageToFile:  Error writing attribute [" + longName + "] (3 bytes)\n"},
  };
  const std::string target = Path("target");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(target, "old contents");
    // Set after the write, which would change the time itself. 5555 differs from the 77 passed in,
    // so a time taken from the failed call shows.
    SetModificationTime(target, 5555);
    std::string printed =
        Printed([&] { EXPECT_FALSE(knMessageToFile(target.c_str(), &c.message, 77)); });
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(ReadFile(target), "old contents");
    EXPECT_EQ(ModificationTime(target), 5555);
    EXPECT_EQ(Listing(Absolute()), std::vector<std::string>{"target"});
  }
}

TEST_F(Writing, UnwritableDestinationsFailAndLeaveNothingBehind) {
  WriteFile(Path("plain"), "a plain file");
  std::filesystem::create_directories(Path("occupied"));
  WriteFile(Path("occupied/inside"), "inside");
  const std::string contents = "payload";
  const BMessage message = FileMessage(&contents, {});

  // The /proc entries fail even for root, whom directory permissions would not stop.
  const std::string targets[] = {
      "/proc/knFileTest-no-such-dir/file",  // no directory can be made there
      "/proc/knFileTest-file",              // nor a file
      Path("plain/below"),                  // a directory part that is a file
      Path("occupied"),                     // a directory where the file should go
      Path("occupied/"),
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    std::string printed =
        Printed([&] { EXPECT_FALSE(knMessageToFile(target.c_str(), &message, 1)); });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(Listing(Absolute()), (std::vector<std::string>{"occupied", "plain"}));
    EXPECT_EQ(Listing(Path("occupied")), std::vector<std::string>{"inside"});
    EXPECT_EQ(ReadFile(Path("plain")), "a plain file");
  }
  EXPECT_FALSE(knMessageToFile(nullptr, &message, 1));
  EXPECT_FALSE(knMessageToFile(Path("x").c_str(), nullptr, 1));
  EXPECT_FALSE(knMessageToFile("", &message, 1));
}

TEST_F(Writing, OverLongPathsFailBeforeAnythingIsMade) {
  const std::string contents = "payload";
  const BMessage message = FileMessage(&contents, {});
  // Each added component is 100 characters and fits by itself, so only the total length is too
  // much.
  std::string manyComponents = Absolute();
  while (manyComponents.size() < B_PATH_NAME_LENGTH) manyComponents += "/" + std::string(100, 'd');
  const std::string targets[] = {
      Path(std::string(B_FILE_NAME_LENGTH, 'c') + "/file"),  // a directory name too long
      Path("dir/" + std::string(B_FILE_NAME_LENGTH, 'f')),   // the file name too long
      manyComponents + "/file",                              // the whole path too long
      Path(std::string(100000, 'p')),                        // far too long
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target.size());
    std::string printed =
        Printed([&] { EXPECT_FALSE(knMessageToFile(target.c_str(), &message, 1)); });
    EXPECT_EQ(printed, "");
    // The length check has to come before any directory is made: the second target would otherwise
    // leave dir behind.
    EXPECT_TRUE(Listing(Absolute()).empty());
  }

  // The longest names that fit still work.
  const std::string longest = Path(std::string(B_FILE_NAME_LENGTH - 1, 'k') + "/" +
                                   std::string(B_FILE_NAME_LENGTH - 1, 'l'));
  // B_FILE_NAME_LENGTH counts the terminating null, so names one character shorter are the longest
  // allowed.
  ASSERT_TRUE(knMessageToFile(longest.c_str(), &message, 1));
  EXPECT_EQ(ReadFile(longest), contents);
}

TEST_F(Writing, SixtyFourMebibyteFileTravels) {
  const size_t size = 64u << 20;
  std::string contents(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    // Multiplying by an odd constant modulo 2^64 gives a different word for each offset, so a
    // block written at the wrong place shows. The size is a multiple of 8, so the last copy stops
    // exactly at the end of the string.
    const uint64 word = i * 0x9E3779B97F4A7C15ull;
    memcpy(&contents[i], &word, 8);
  }
  WriteFile(Path("big"), contents);
  SetAttribute(Path("big"), "note", B_STRING_TYPE, std::string("big\0", 4));

  BMessage message;
  ASSERT_TRUE(knFileToMessage(Path("big").c_str(), &message));
  ASSERT_TRUE(knMessageToFile(Path("copy/big").c_str(), &message, 64));
  // EXPECT_TRUE on the comparison keeps a failure from printing two strings of 64 MiB.
  EXPECT_TRUE(ReadFile(Path("copy/big")) == contents);
  EXPECT_EQ(ReadAttributes(Path("copy/big")),
            (Attributes{{"note", {B_STRING_TYPE, std::string("big\0", 4)}}}));
}

// A file system that keeps no attributes: packing finds none, writing drops
// them and still writes the file. Runs in a child with a private mount of
// ramfs (which has no extended attributes); skipped where mounting is not
// allowed.
TEST_F(Writing, FileSystemWithoutAttributesStillTakesTheFile) {
  const std::string contents = "on ramfs";
  const BMessage withAttributes = PackedSample(Path("original"), contents);
  const std::string mountPoint = Path("ramfs");
  std::filesystem::create_directories(mountPoint);

  // The values after 77 count up, so kPackFailed is 78, kUnpackFailed 79 and kWrongResult 80. The
  // exit status tells the parent which step stopped, since a failed EXPECT in the child would stay
  // in the child's memory.
  enum { kPassed = 0, kCannotMount = 77, kPackFailed, kUnpackFailed, kWrongResult };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The order matters: unshare gives the child its own mount table, making it private stops
    // mounts from spreading back to the parent's, and only then is ramfs mounted. The mount goes
    // away with the child.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", mountPoint.c_str(), "ramfs", 0, nullptr) != 0)
      _exit(kCannotMount);
    const std::string copy = mountPoint + "/sub/copy";
    if (!knMessageToFile(copy.c_str(), &withAttributes, 4321)) _exit(kUnpackFailed);
    BMessage packed;
    if (!knFileToMessage(copy.c_str(), &packed)) _exit(kPackFailed);
    BMessage attributes;
    const void* data;
    ssize_t size;
    if (packed.FindMessage("knAttrs", &attributes) != B_OK || !attributes.IsEmpty() ||
        packed.FindData("knData", B_ANY_TYPE, &data, &size) != B_OK ||
        std::string(static_cast<const char*>(data), size) != contents ||
        ModificationTime(copy) != 4321)
      _exit(kWrongResult);
    // _exit leaves without running exit handlers or returning into the test runner, which would
    // otherwise go on in both processes.
    _exit(kPassed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status, so this must hold before WEXITSTATUS means
  // something.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kCannotMount) GTEST_SKIP() << "cannot mount ramfs here";
  EXPECT_EQ(WEXITSTATUS(status), kPassed);
}

}  // namespace
