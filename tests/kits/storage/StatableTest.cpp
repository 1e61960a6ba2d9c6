/*
 * Checks the attributes that BNode, BFile and BEntry share through BStatable: modification time,
 * permissions and the errors of unusable objects. A table of factories lets the same test body run
 * on each of these classes through the base pointer. Starting values are set with raw system
 * calls, and results are read back both through the object and with stat or lstat. Symbolic links
 * get tests of their own, because an entry can stand for the link itself while opening a node
 * follows it.
 */
#include <Directory.h>
#include <Entry.h>
#include <File.h>
#include <Node.h>
#include <unistd.h>

#include <memory>

#include "StorageTestUtil.h"

namespace {

class StatableTest : public StorageTest {};

// The three times differ from each other, so a mix-up of access, old and new time shows.
const time_t kAccessTime = 1000000000;
const time_t kOldTime = 1100000000;
const time_t kNewTime = 1200000007;

// Each kind of object that can stand for the same file.
struct Kind {
  const char* label;
  // Makes the object on an existing file and hands it to the caller. It is a plain function
  // pointer, so the lambdas in the table cannot capture anything.
  std::unique_ptr<BStatable> (*make)(const std::string& path);
};

const Kind kKinds[] = {
    {"node", [](const std::string& p) { return std::unique_ptr<BStatable>(new BNode(p.c_str())); }},
    {"file",
     [](const std::string& p) {
       // Opened for reading only, so setting times and permissions must not depend on write access
       // to the contents.
       return std::unique_ptr<BStatable>(new BFile(p.c_str(), B_READ_ONLY));
     }},
    {"entry",
     [](const std::string& p) { return std::unique_ptr<BStatable>(new BEntry(p.c_str())); }},
};

TEST_F(StatableTest, ModificationTimeInWholeSecondsKeepsAccessTime) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.label);
    std::string path = At("file");
    WriteRaw(path, "x");
    // Needed in each round, since the one before left the shared file at kNewTime.
    SetTimesRaw(path, kAccessTime, kOldTime, true);
    std::unique_ptr<BStatable> object = kind.make(path);

    time_t mtime = 0;
    ASSERT_EQ(object->GetModificationTime(&mtime), B_OK);
    EXPECT_EQ(mtime, kOldTime);
    ASSERT_EQ(object->SetModificationTime(kNewTime), B_OK);
    ASSERT_EQ(object->GetModificationTime(&mtime), B_OK);
    EXPECT_EQ(mtime, kNewTime);

    struct stat st = StatOf(path);
    EXPECT_EQ(st.st_mtim.tv_sec, kNewTime);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    // The system call that sets times handles both together, so the access time has to be left out
    // explicitly to survive.
    EXPECT_EQ(st.st_atim.tv_sec, kAccessTime);
    EXPECT_EQ(object->GetModificationTime(nullptr), B_BAD_VALUE);
  }
}

TEST_F(StatableTest, EntryOfALinkSetsTheLinksOwnTime) {
  std::string target = At("target");
  std::string link = At("link");
  WriteRaw(target, "t");
  // The target is relative, so it is resolved from the directory that holds the link, not from the
  // working directory.
  MakeLink("target", link);
  SetTimesRaw(target, kAccessTime, kOldTime, true);
  SetTimesRaw(link, kAccessTime, kOldTime, false);

  BEntry entry(link.c_str());
  ASSERT_EQ(entry.SetModificationTime(kNewTime), B_OK);
  EXPECT_EQ(LstatOf(link).st_mtim.tv_sec, kNewTime);
  EXPECT_EQ(StatOf(target).st_mtim.tv_sec, kOldTime);
  time_t mtime = 0;
  ASSERT_EQ(entry.GetModificationTime(&mtime), B_OK);
  EXPECT_EQ(mtime, kNewTime);

  // Followed, by an entry or by opening, the target changes.
  BEntry followed(link.c_str(), true);
  // Each setter gets a different value, +1 here and +2 below, so neither check can pass on what an
  // earlier call left.
  ASSERT_EQ(followed.SetModificationTime(kNewTime + 1), B_OK);
  EXPECT_EQ(StatOf(target).st_mtim.tv_sec, kNewTime + 1);
  BNode node(link.c_str());
  ASSERT_EQ(node.SetModificationTime(kNewTime + 2), B_OK);
  EXPECT_EQ(StatOf(target).st_mtim.tv_sec, kNewTime + 2);
  // The link still has the time from the first step, so neither followed change touched it.
  EXPECT_EQ(LstatOf(link).st_mtim.tv_sec, kNewTime);
}

TEST_F(StatableTest, DirectoriesTakeTimesToo) {
  MakeDir(At("dir"));
  BDirectory dir(At("dir").c_str());
  ASSERT_EQ(dir.SetModificationTime(kNewTime), B_OK);
  EXPECT_EQ(StatOf(At("dir")).st_mtim.tv_sec, kNewTime);
}

TEST_F(StatableTest, Permissions) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.label);
    std::string path = At("file");
    WriteRaw(path, "x");
    // Starts each round from the same bits, as the round before ended with 02750.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    std::unique_ptr<BStatable> object = kind.make(path);
    mode_t permissions = 0;
    ASSERT_EQ(object->GetPermissions(&permissions), B_OK);
    EXPECT_EQ(permissions, 0644u);
    // The value carries a file type and the set-group-ID bit; the type must be dropped and the
    // 02000 bit kept.
    ASSERT_EQ(object->SetPermissions(S_IFREG | 02750), B_OK);  // only the permission bits count
    EXPECT_EQ(StatOf(path).st_mode & 07777, 02750u);
    ASSERT_EQ(object->GetPermissions(&permissions), B_OK);
    EXPECT_EQ(permissions, 02750u);
  }

  std::string link = At("link");
  MakeLink("file", link);
  ASSERT_EQ(chmod(At("file").c_str(), 0600), 0);
  BEntry entry(link.c_str());
  // This entry stands for the link itself, and the call is refused instead of falling through to
  // the target, which keeps 0600.
  EXPECT_EQ(entry.SetPermissions(0777), B_NOT_ALLOWED);
  EXPECT_EQ(StatOf(At("file")).st_mode & 07777, 0600u);
}

TEST_F(StatableTest, UninitialisedObjectsSayWhy) {
  // Two ways to be unusable: a failed open and an object never set. Both go through the same
  // calls, and the last lines check that each keeps its own reason.
  BNode node(At("missing").c_str());
  BEntry entry;
  for (BStatable* object : {static_cast<BStatable*>(&node), static_cast<BStatable*>(&entry)}) {
    time_t mtime;
    off_t size;
    mode_t permissions;
    EXPECT_NE(object->GetModificationTime(&mtime), B_OK);
    EXPECT_NE(object->SetModificationTime(kNewTime), B_OK);
    EXPECT_NE(object->GetSize(&size), B_OK);
    EXPECT_NE(object->GetPermissions(&permissions), B_OK);
    EXPECT_NE(object->SetPermissions(0600), B_OK);
    EXPECT_FALSE(object->IsFile());
    EXPECT_FALSE(object->IsDirectory());
  }
  EXPECT_EQ(node.InitCheck(), B_ENTRY_NOT_FOUND);
  EXPECT_EQ(node.SetModificationTime(kNewTime), B_ENTRY_NOT_FOUND);
  EXPECT_EQ(entry.SetModificationTime(kNewTime), B_NO_INIT);
}

}  // namespace
