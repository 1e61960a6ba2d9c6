/*
 * These tests check the attribute calls of BNode, and of BFile and BDirectory through it, against
 * the extended attributes the system really holds. The fixture makes one file, opens fNode on it
 * and skips the test when the file system takes no user attributes. Values go in through the kit
 * and are read back through it, often by a second node, and also by getxattr, where the name gains
 * a "user." prefix and the value starts with a four-byte type code. Listing keeps a position in
 * each node, so tests that list twice either rewind or open another node.
 */
#include <Directory.h>
#include <File.h>
#include <Node.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "StorageTestUtil.h"

namespace {

// Whether files in dir take user attributes at all.
bool TakesUserAttributes(const std::string& dir) {
  std::string probe = dir + "/.probe";
  WriteRaw(probe, "");
  // Setting an attribute on a real file is the test itself, since support depends on the file
  // system under dir. The probe file is removed whatever the outcome.
  bool ok = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  unlink(probe.c_str());
  return ok;
}

// The value as the system keeps it, read past the kit.
std::string RawAttribute(const std::string& path, const std::string& name) {
  // Larger than the 64 KiB Linux allows for one value, so no attribute is refused for lack of
  // room.
  char buffer[70000];
  ssize_t got = getxattr(path.c_str(), ("user." + name).c_str(), buffer, sizeof(buffer));
  // A failed EXPECT does not leave the function, so the error case still needs its own return
  // below; without it a size of -1 would reach the string constructor.
  EXPECT_GE(got, 0) << name << ": " << std::strerror(errno);
  return got < 0 ? std::string() : std::string(buffer, size_t(got));
}

// Shifts the bytes out by value, so the result is the same on any host: a code made from 'K', 'e',
// 'N', 'x' gives the string "KeNx".
std::string BigEndian(type_code type) {
  return std::string{char(type >> 24), char(type >> 16), char(type >> 8), char(type)};
}

// Lists from where the node's walk stands and leaves it at the end. A second call on the same node
// needs RewindAttrs first, or it returns an empty set. The set makes comparisons independent of
// the order in which the system lists names.
std::set<std::string> AttributeNames(BNode& node) {
  std::set<std::string> names;
  char name[B_ATTR_NAME_LENGTH];
  status_t status;
  while ((status = node.GetNextAttrName(name)) == B_OK) names.insert(name);
  EXPECT_EQ(status, B_ENTRY_NOT_FOUND);
  return names;
}

class AttributeTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before fDir is used.
    if (HasFatalFailure()) return;
    if (!TakesUserAttributes(fDir.Path()))
      GTEST_SKIP() << fDir.Path() << " is on a file system without user attributes";
    fPath = At("file");
    WriteRaw(fPath, "contents");
    fNode.SetTo(fPath.c_str());
    ASSERT_EQ(fNode.InitCheck(), B_OK);
  }

  std::string fPath;
  // Opened on fPath by SetUp and shared by the whole test, including its position in the attribute
  // list.
  BNode fNode;
};

struct ValueCase {
  const char* label;
  const char* name;
  type_code type;
  std::string bytes;
};

const int32 kInt32Value = 0x12345678;

const ValueCase kValueCases[] = {
    {"int32", "count", B_INT32_TYPE,
     std::string(reinterpret_cast<const char*>(&kInt32Value), sizeof(kInt32Value))},
    {"string with its zero byte", "Kelp:title", B_STRING_TYPE, std::string("hello\0", 6)},
    {"raw bytes with zeros", "raw data", B_RAW_TYPE, std::string("\0\1\0\2\0\377", 6)},
    {"empty value", "empty", B_RAW_TYPE, std::string()},
    {"own type code", "custom", B_MAKE_TYPE_CODE('K', 'e', 'N', 'x'), "abc"},
};

TEST_F(AttributeTest, ValuesComeBackWithNameTypeAndBytes) {
  for (const ValueCase& c : kValueCases) {
    SCOPED_TRACE(c.label);
    // The count returned covers the caller's bytes only, not the four bytes of type code stored in
    // front of them.
    ASSERT_EQ(fNode.WriteAttr(c.name, c.type, 0, c.bytes.data(), c.bytes.size()),
              ssize_t(c.bytes.size()));

    // Through a node of its own, so nothing is cached in the writer.
    BNode reader(fPath.c_str());
    attr_info info = {};
    ASSERT_EQ(reader.GetAttrInfo(c.name, &info), B_OK);
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.size, off_t(c.bytes.size()));
    // The buffer has 16 bytes more than the value, so the count returned shows that the read ends
    // with the value and not with the buffer.
    std::string back(c.bytes.size() + 16, '#');
    ASSERT_EQ(reader.ReadAttr(c.name, c.type, 0, &back[0], back.size()), ssize_t(c.bytes.size()));
    EXPECT_EQ(back.substr(0, c.bytes.size()), c.bytes);

    // Stored as the type code, most significant byte first, then the bytes.
    EXPECT_EQ(RawAttribute(fPath, c.name), BigEndian(c.type) + c.bytes);
  }
}

TEST_F(AttributeTest, ReadIgnoresTheTypeAsked) {
  // Four bytes are written for "abc" because the terminating zero belongs to the value;
  // EXPECT_STREQ below relies on it.
  ASSERT_EQ(fNode.WriteAttr("text", B_STRING_TYPE, 0, "abc", 4), 4);
  char back[8] = {};
  EXPECT_EQ(fNode.ReadAttr("text", B_INT32_TYPE, 0, back, sizeof(back)), 4);
  EXPECT_STREQ(back, "abc");
}

TEST_F(AttributeTest, OffsetZeroReplacesValueAndType) {
  ASSERT_EQ(fNode.WriteAttr("a", B_RAW_TYPE, 0, "abcdef", 6), 6);
  // The new value is shorter on purpose. A write at offset 0 starts over, so the result is "XY"
  // and not "XYcdef", and the stored type changes with it.
  ASSERT_EQ(fNode.WriteAttr("a", B_STRING_TYPE, 0, "XY", 2), 2);
  attr_info info = {};
  ASSERT_EQ(fNode.GetAttrInfo("a", &info), B_OK);
  EXPECT_EQ(info.type, B_STRING_TYPE);
  EXPECT_EQ(info.size, 2);
  EXPECT_EQ(RawAttribute(fPath, "a"), BigEndian(B_STRING_TYPE) + "XY");
}

TEST_F(AttributeTest, WritesAndReadsAtOffsets) {
  ASSERT_EQ(fNode.WriteAttr("a", B_RAW_TYPE, 0, "abcdef", 6), 6);
  // A later offset changes the value in place: two bytes at 2 turn "abcdef" into "abXYef", and the
  // tail stays.
  EXPECT_EQ(fNode.WriteAttr("a", B_RAW_TYPE, 2, "XY", 2), 2);
  EXPECT_EQ(RawAttribute(fPath, "a"), BigEndian(B_RAW_TYPE) + "abXYef");
  // The value ends at 6 and the write starts at 8, so bytes 6 and 7 are filled with zeros and the
  // size grows to 10.
  EXPECT_EQ(fNode.WriteAttr("a", B_RAW_TYPE, 8, "gh", 2), 2);
  EXPECT_EQ(RawAttribute(fPath, "a"), BigEndian(B_RAW_TYPE) + std::string("abXYef\0\0gh", 10));
  // An attribute that does not exist yet counts as empty, so the three bytes before the offset
  // become zeros.
  EXPECT_EQ(fNode.WriteAttr("fresh", B_RAW_TYPE, 3, "Z", 1), 1);
  EXPECT_EQ(RawAttribute(fPath, "fresh"), BigEndian(B_RAW_TYPE) + std::string("\0\0\0Z", 4));

  char buffer[16] = {};
  EXPECT_EQ(fNode.ReadAttr("a", B_RAW_TYPE, 3, buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "Yef");
  // Only two bytes are left from offset 8, and a short read returns that number.
  EXPECT_EQ(fNode.ReadAttr("a", B_RAW_TYPE, 8, buffer, sizeof(buffer)), 2);
  EXPECT_EQ(std::string(buffer, 2), "gh");
  // Reading at the end, or far past it, gives 0 bytes and no error.
  EXPECT_EQ(fNode.ReadAttr("a", B_RAW_TYPE, 10, buffer, sizeof(buffer)), 0);
  EXPECT_EQ(fNode.ReadAttr("a", B_RAW_TYPE, 1000, buffer, sizeof(buffer)), 0);
}

TEST_F(AttributeTest, LargestValueTheSystemTakes) {
  // Some file systems (ext4) hold only a block's worth per value; tmpfs
  // takes the system-wide maximum.
  TempDir shm("/dev/shm");
  std::string path = fPath;
  BNode node(path.c_str());
  // The type code takes four of the 65536 bytes the system allows, which leaves 65532 for the
  // caller.
  std::string big(65536 - 4, '\0');
  // i * 7 alone would repeat every 256 bytes. Adding i / 256 shifts each block by one, so a block
  // that came back in the wrong place would be noticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 256);
  ssize_t written = node.WriteAttr("big", B_RAW_TYPE, 0, big.data(), big.size());
  // Only a full-device result leads to the second attempt, and only if the shared-memory directory
  // could be set up. Any other error falls through to the assertion. path and node both move to
  // the new file, because the checks below use the two.
  if (written == B_DEVICE_FULL && shm.Ok()) {
    path = shm / "file";
    WriteRaw(path, "");
    node.SetTo(path.c_str());
    written = node.WriteAttr("big", B_RAW_TYPE, 0, big.data(), big.size());
  }
  if (written == B_DEVICE_FULL) GTEST_SKIP() << "no file system here takes 64 KiB values";
  ASSERT_EQ(written, ssize_t(big.size()));
  attr_info info = {};
  ASSERT_EQ(BNode(path.c_str()).GetAttrInfo("big", &info), B_OK);
  EXPECT_EQ(info.size, off_t(big.size()));
  std::string back(big.size(), 'x');
  EXPECT_EQ(node.ReadAttr("big", B_RAW_TYPE, 0, &back[0], back.size()), ssize_t(big.size()));
  EXPECT_TRUE(back == big);

  // One byte more than the system takes, or an offset that would need it.
  std::string tooBig(big.size() + 1, 'x');
  EXPECT_EQ(node.WriteAttr("huge", B_RAW_TYPE, 0, tooBig.data(), tooBig.size()), B_BAD_VALUE);
  // Widening to off_t before the shift matters, as shifting a plain int by 40 is undefined. The
  // offset alone puts the end of the value far beyond the limit, though only one byte is passed.
  EXPECT_EQ(node.WriteAttr("huge", B_RAW_TYPE, off_t(1) << 40, "x", 1), B_BAD_VALUE);
  // Neither refused write may leave an attribute behind, not even an empty one.
  EXPECT_EQ(node.GetAttrInfo("huge", &info), B_ENTRY_NOT_FOUND);
}

TEST_F(AttributeTest, NamesAreListedUntilNoneIsLeft) {
  EXPECT_TRUE(AttributeNames(fNode).empty());
  for (const char* name : {"one", "two", "three"})
    ASSERT_EQ(fNode.WriteAttr(name, B_INT32_TYPE, 0, &kInt32Value, 4), 4);

  // Listing fNode above has already taken its walk to the end, so a fresh node is used to start
  // from the first name.
  BNode node(fPath.c_str());
  EXPECT_EQ(AttributeNames(node), (std::set<std::string>{"one", "two", "three"}));
  char name[B_ATTR_NAME_LENGTH];
  EXPECT_EQ(node.GetNextAttrName(name), B_ENTRY_NOT_FOUND);  // stays at the end

  ASSERT_EQ(node.WriteAttr("four", B_INT32_TYPE, 0, &kInt32Value, 4), 4);
  // The walk has ended, so without the rewind the list would come back empty, with or without the
  // new attribute.
  ASSERT_EQ(node.RewindAttrs(), B_OK);
  EXPECT_EQ(AttributeNames(node), (std::set<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(node.GetNextAttrName(nullptr), B_BAD_VALUE);
}

TEST_F(AttributeTest, DirectoriesAndWriteOnlyFilesHaveAttributesToo) {
  BDirectory dir(fDir.Path().c_str());
  ASSERT_EQ(dir.WriteAttr("dir attr", B_STRING_TYPE, 0, "d", 2), 2);
  EXPECT_EQ(AttributeNames(dir), std::set<std::string>{"dir attr"});

  // Files being received are open for writing only while their attributes
  // are restored.
  BFile file(fPath.c_str(), B_WRITE_ONLY | B_ERASE_FILE);
  ASSERT_EQ(file.WriteAttr("w", B_RAW_TYPE, 0, "xyz", 3), 3);
  char back[3];
  // The file was opened for writing only, which limits its contents but not its attributes.
  EXPECT_EQ(file.ReadAttr("w", B_RAW_TYPE, 0, back, 3), 3);
  EXPECT_EQ(std::string(back, 3), "xyz");
}

TEST_F(AttributeTest, RemovedAttributeIsGone) {
  ASSERT_EQ(fNode.WriteAttr("keep", B_RAW_TYPE, 0, "k", 1), 1);
  ASSERT_EQ(fNode.WriteAttr("drop", B_RAW_TYPE, 0, "d", 1), 1);
  // Removal takes the bare name, as writing does. Afterwards every call on that name reports a
  // missing entry, a second removal included, and the other attribute stays.
  ASSERT_EQ(fNode.RemoveAttr("drop"), B_OK);

  attr_info info;
  char byte;
  EXPECT_EQ(fNode.GetAttrInfo("drop", &info), B_ENTRY_NOT_FOUND);
  EXPECT_EQ(fNode.ReadAttr("drop", B_RAW_TYPE, 0, &byte, 1), B_ENTRY_NOT_FOUND);
  EXPECT_EQ(fNode.RemoveAttr("drop"), B_ENTRY_NOT_FOUND);
  BNode node(fPath.c_str());
  EXPECT_EQ(AttributeNames(node), std::set<std::string>{"keep"});
}

TEST_F(AttributeTest, BadArgumentsAreRefused) {
  // Six characters are set aside: five for the "user." prefix and one for the terminating zero.
  // This length must work, and one more "n" must be refused.
  std::string longest(B_ATTR_NAME_LENGTH - 6, 'n');
  std::string tooLong = longest + "n";
  EXPECT_EQ(fNode.WriteAttr(longest.c_str(), B_RAW_TYPE, 0, "x", 1), 1);
  BNode node(fPath.c_str());
  EXPECT_EQ(AttributeNames(node), std::set<std::string>{longest});

  char buffer[4];
  attr_info info;
  // The calls run while the table is being filled, in the order written, and the loop below only
  // compares stored results. Entries that need an existing attribute use the one named by longest,
  // so the argument under test is the only reason to fail.
  struct Case {
    const char* label;
    ssize_t result;
    ssize_t expected;
  } cases[] = {
      {"write, name too long", fNode.WriteAttr(tooLong.c_str(), B_RAW_TYPE, 0, "x", 1),
       B_NAME_TOO_LONG},
      {"read, name too long", fNode.ReadAttr(tooLong.c_str(), B_RAW_TYPE, 0, buffer, 1),
       B_NAME_TOO_LONG},
      {"info, name too long", fNode.GetAttrInfo(tooLong.c_str(), &info), B_NAME_TOO_LONG},
      {"remove, name too long", fNode.RemoveAttr(tooLong.c_str()), B_NAME_TOO_LONG},
      {"write, null name", fNode.WriteAttr(nullptr, B_RAW_TYPE, 0, "x", 1), B_BAD_VALUE},
      {"write, empty name", fNode.WriteAttr("", B_RAW_TYPE, 0, "x", 1), B_BAD_VALUE},
      {"read, null name", fNode.ReadAttr(nullptr, B_RAW_TYPE, 0, buffer, 1), B_BAD_VALUE},
      {"write, negative offset", fNode.WriteAttr("a", B_RAW_TYPE, -1, "x", 1), B_BAD_VALUE},
      {"read, negative offset", fNode.ReadAttr(longest.c_str(), B_RAW_TYPE, -1, buffer, 1),
       B_BAD_VALUE},
      {"write, null buffer", fNode.WriteAttr("a", B_RAW_TYPE, 0, nullptr, 1), B_BAD_VALUE},
      {"read, null buffer", fNode.ReadAttr(longest.c_str(), B_RAW_TYPE, 0, nullptr, 1),
       B_BAD_VALUE},
      {"info, null record", fNode.GetAttrInfo(longest.c_str(), nullptr), B_BAD_VALUE},
      {"read, missing", fNode.ReadAttr("missing", B_RAW_TYPE, 0, buffer, 1), B_ENTRY_NOT_FOUND},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.label;
  // Listing once more shows that no refused write created "a" or the overlong name.
  ASSERT_EQ(node.RewindAttrs(), B_OK);
  EXPECT_EQ(AttributeNames(node), std::set<std::string>{longest});

  BNode unset;
  EXPECT_EQ(unset.WriteAttr("a", B_RAW_TYPE, 0, "x", 1), B_NO_INIT);
  EXPECT_EQ(unset.ReadAttr("a", B_RAW_TYPE, 0, buffer, 1), B_NO_INIT);
  EXPECT_EQ(unset.GetAttrInfo("a", &info), B_NO_INIT);
  EXPECT_EQ(unset.RemoveAttr("a"), B_NO_INIT);
  EXPECT_EQ(unset.GetNextAttrName(buffer), B_NO_INIT);
  EXPECT_EQ(unset.RewindAttrs(), B_NO_INIT);
}

TEST_F(AttributeTest, ValueTooShortForATypeIsBadData) {
  // Written by some other program, without a type code in front.
  ASSERT_EQ(setxattr(fPath.c_str(), "user.foreign", "ab", 2, 0), 0);
  attr_info info;
  char buffer[4];
  // Two bytes cannot hold the four-byte type code, so both size and contents are reported as bad
  // data, not as missing.
  EXPECT_EQ(fNode.GetAttrInfo("foreign", &info), B_BAD_DATA);
  EXPECT_EQ(fNode.ReadAttr("foreign", B_RAW_TYPE, 0, buffer, 4), B_BAD_DATA);
  // The name is still listed, since listing does not look at values.
  EXPECT_EQ(AttributeNames(fNode), std::set<std::string>{"foreign"});
  // Writing at an offset starts it afresh rather than keeping stray bytes.
  EXPECT_EQ(fNode.WriteAttr("foreign", B_RAW_TYPE, 1, "c", 1), 1);
  // The gap before offset 1 is a zero and not the old "a", so the stray bytes were dropped and not
  // taken for a value.
  EXPECT_EQ(RawAttribute(fPath, "foreign"), BigEndian(B_RAW_TYPE) + std::string("\0c", 2));
}

TEST_F(AttributeTest, SystemNamespacesAreNotListed) {
  // Linux lets only privileged processes set names in this namespace, so an ordinary run skips
  // here.
  if (setxattr(fPath.c_str(), "trusted.kn-test", "t", 1, 0) != 0)
    GTEST_SKIP() << "trusted attributes need privileges this run lacks";
  ASSERT_EQ(fNode.WriteAttr("mine", B_RAW_TYPE, 0, "m", 1), 1);
  EXPECT_EQ(AttributeNames(fNode), std::set<std::string>{"mine"});
}

// A regular file on a file system that keeps no user attributes.
std::string FileWithoutAttributeSupport(TempDir& shm) {
  // The process file comes first because it needs no setup; a file in shared memory is added as a
  // second choice when that directory is usable.
  std::vector<std::string> candidates = {"/proc/self/comm"};
  if (shm.Ok()) {
    candidates.push_back(shm / "file");
    WriteRaw(candidates.back(), "");
  }
  for (const std::string& path : candidates) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) continue;
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // errno must say ENOTSUP, because a refusal for lack of permission would not show that the
    // file system lacks support. On systems where shared memory does take user attributes, its
    // file fails this check and is passed over.
    bool unsupported = fsetxattr(fd, "user.probe", "1", 1, 0) != 0 && errno == ENOTSUP;
    close(fd);
    if (regular && unsupported) return path;
  }
  // An empty path tells the caller that no candidate fits, and the test is then skipped.
  return std::string();
}

TEST(AttributesUnsupported, FailCleanly) {
  TempDir shm("/dev/shm");
  std::string path = FileWithoutAttributeSupport(shm);
  if (path.empty()) GTEST_SKIP() << "no file system without user attributes is reachable";
  BNode node(path.c_str());
  ASSERT_EQ(node.InitCheck(), B_OK) << path;

  char buffer[B_ATTR_NAME_LENGTH];
  attr_info info;
  // Listing treats such a file as one with no attributes and ends at once, while the calls that
  // name an attribute report that they are unsupported.
  EXPECT_EQ(node.GetNextAttrName(buffer), B_ENTRY_NOT_FOUND) << path;
  EXPECT_EQ(node.WriteAttr("a", B_RAW_TYPE, 0, "x", 1), B_UNSUPPORTED_ATTR) << path;
  // A write at an offset may have to look at the old value first, so it is checked apart from the
  // write at 0.
  EXPECT_EQ(node.WriteAttr("a", B_RAW_TYPE, 2, "x", 1), B_UNSUPPORTED_ATTR) << path;
  EXPECT_EQ(node.ReadAttr("a", B_RAW_TYPE, 0, buffer, 1), B_UNSUPPORTED_ATTR) << path;
  EXPECT_EQ(node.GetAttrInfo("a", &info), B_UNSUPPORTED_ATTR) << path;
  EXPECT_EQ(node.RemoveAttr("a"), B_UNSUPPORTED_ATTR) << path;
}

}  // namespace
