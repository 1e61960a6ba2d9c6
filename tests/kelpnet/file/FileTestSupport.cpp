/*
 * These helpers give each test its own directory and move file contents, attributes and times
 * between the disk and plain values a test can compare. SetUp must have run before any path is
 * built, because it fills the two strings that TearDown later uses to delete the tree. Attributes
 * travel as a map from name to type and raw bytes, which ReadAttributes fills from disk and
 * FileMessage packs into a nested message.
 */
#include "FileTestSupport.h"

#include <Node.h>
#include <StorageDefs.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

std::ostream& operator<<(std::ostream& out, const Attribute& attribute) {
  out << "type " << std::hex << attribute.type << std::dec << ", " << attribute.bytes.size()
      << " bytes:";
  // Going through unsigned char keeps high bytes to two digits: 0xff prints as ff, where a signed
  // char would widen to ffffffff. The width is set again for each byte because a stream drops it
  // after one output.
  for (unsigned char c : attribute.bytes.substr(0, 16))
    out << ' ' << std::setw(2) << std::setfill('0') << std::hex << int(c) << std::dec;
  return out;
}

void FileTransferTest::SetUp() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "knFileTest-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  fRelative = pattern;
  fAbsolute = std::filesystem::current_path().string() + "/" + fRelative;
}

void FileTransferTest::TearDown() {
  // With an error code passed in, remove_all reports failure there instead of throwing out of
  // TearDown.
  std::error_code ignored;
  std::filesystem::remove_all(fAbsolute, ignored);
}

void FileTransferTest::WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::string FileTransferTest::ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // EXPECT is used here because ASSERT returns without a value and compiles only in void
  // functions.
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

void FileTransferTest::SetAttribute(const std::string& path, const std::string& name,
                                    type_code type, const std::string& bytes) {
  BNode node(path.c_str());
  ASSERT_EQ(node.InitCheck(), B_OK) << path;
  ASSERT_EQ(node.WriteAttr(name.c_str(), type, 0, bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()))
      << name;
}

Attributes FileTransferTest::ReadAttributes(const std::string& path) {
  Attributes attributes;
  BNode node(path.c_str());
  EXPECT_EQ(node.InitCheck(), B_OK) << path;
  char name[B_ATTR_NAME_LENGTH];
  while (node.GetNextAttrName(name) == B_OK) {
    attr_info info;
    EXPECT_EQ(node.GetAttrInfo(name, &info), B_OK) << name;
    // The buffer gets its full size first, since ReadAttr fills existing storage; embedded zero
    // bytes are kept.
    std::string bytes(static_cast<size_t>(info.size), '\0');
    EXPECT_EQ(node.ReadAttr(name, info.type, 0, &bytes[0], bytes.size()), info.size) << name;
    attributes[name] = Attribute{info.type, bytes};
  }
  return attributes;
}

void FileTransferTest::SetModificationTime(const std::string& path, time_t time) {
  struct utimbuf times = {time, time};
  ASSERT_EQ(utime(path.c_str(), &times), 0) << path;
}

time_t FileTransferTest::ModificationTime(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

std::vector<std::string> FileTransferTest::Listing(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  // directory_iterator promises no order, so sorting makes comparison with a fixed list reliable.
  std::sort(names.begin(), names.end());
  return names;
}

BMessage FileTransferTest::FileMessage(const std::string* contents, const Attributes& attributes) {
  BMessage message(kFileMessageCode);
  // A null pointer leaves knData out altogether, while an empty string still adds the field with
  // zero bytes. knAttrs is added in both cases, even for an empty map.
  if (contents != nullptr) {
    EXPECT_EQ(message.AddData("knData", B_ANY_TYPE, contents->data(),
                              static_cast<ssize_t>(contents->size())),
              B_OK);
  }
  BMessage attributeMessage;
  for (const auto& [name, attribute] : attributes)
    EXPECT_EQ(attributeMessage.AddData(name.c_str(), attribute.type, attribute.bytes.data(),
                                       static_cast<ssize_t>(attribute.bytes.size())),
              B_OK)
        << name;
  EXPECT_EQ(message.AddMessage("knAttrs", &attributeMessage), B_OK);
  return message;
}

std::string FileTransferTest::Printed(const std::function<void()>& action) {
  testing::internal::CaptureStdout();
  // googletest allows one stdout capture at a time, so the action must not call Printed itself.
  action();
  return testing::internal::GetCapturedStdout();
}
