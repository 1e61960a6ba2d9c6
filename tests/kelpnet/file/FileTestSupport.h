// A scratch directory below the current one for each test, and helpers that
// make and inspect files, their attributes and times without going through
// the code under test.
#ifndef FILE_TEST_SUPPORT_H
#define FILE_TEST_SUPPORT_H

#include <Message.h>
#include <StorageDefs.h>
#include <SupportDefs.h>
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

// One attribute as the file system keeps it.
struct Attribute {
  type_code type;
  std::string bytes;
  bool operator==(const Attribute& other) const {
    return type == other.type && bytes == other.bytes;
  }
};
using Attributes = std::map<std::string, Attribute>;

std::ostream& operator<<(std::ostream& out, const Attribute& attribute);

class FileTransferTest : public testing::Test {
 public:
  static void WriteFile(const std::string& path, const std::string& contents);
  static std::string ReadFile(const std::string& path);
  static void SetAttribute(const std::string& path, const std::string& name, type_code type,
                           const std::string& bytes);
  static Attributes ReadAttributes(const std::string& path);
  static void SetModificationTime(const std::string& path, time_t time);
  // Of the entry itself (a link is not followed); -1 when it cannot be read.
  static time_t ModificationTime(const std::string& path);
  // The names in a directory, sorted.
  static std::vector<std::string> Listing(const std::string& directory);

  // A file message as a peer would send it (what-code kFileMessageCode).
  static constexpr uint32 kFileMessageCode = B_MAKE_TYPE_CODE('f', 'i', 'l', 'e');
  static BMessage FileMessage(const std::string* contents, const Attributes& attributes);

  // What `action` printed on standard output.
  static std::string Printed(const std::function<void()>& action);

 protected:
  void SetUp() override;
  void TearDown() override;

  // The scratch directory relative to the current directory, and absolute.
  const std::string& Relative() const { return fRelative; }
  const std::string& Absolute() const { return fAbsolute; }
  std::string Path(const std::string& name) const { return fAbsolute + "/" + name; }

 private:
  std::string fRelative;
  std::string fAbsolute;
};

#endif  // FILE_TEST_SUPPORT_H
