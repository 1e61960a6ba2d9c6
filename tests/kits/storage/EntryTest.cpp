/*
 * These tests describe BEntry as a name in a directory that need not exist: it is valid once its
 * parent directory is found. They set entries from many shapes of path, then check status,
 * existence, type, resolved path, comparison, removal and renaming against files the fixture lays
 * out. InitCheck and Exists answer different questions, and much of the code relies on keeping
 * them apart. Following links is a choice made when the entry is set, and after a rename or move
 * the object follows to the new name.
 */
#include <Directory.h>
#include <Entry.h>
#include <unistd.h>

#include "StorageTestUtil.h"

namespace {

class EntryTest : public StorageTest {
 protected:
  static std::string PathOf(const BEntry& entry) {
    char path[B_PATH_NAME_LENGTH];
    EXPECT_EQ(entry.GetPath(path, sizeof(path)), B_OK);
    return path;
  }
  static std::string NameOf(const BEntry& entry) {
    char name[B_FILE_NAME_LENGTH];
    EXPECT_EQ(entry.GetName(name), B_OK);
    return name;
  }
};

// InitCheck and Exists for the shapes a path can take.
struct SetToCase {
  const char* label;
  std::string path;  // below the test directory
  bool traverse;
  status_t status;
  bool exists;
};

TEST_F(EntryTest, InitCheckAcceptsMissingEntriesOfExistingDirectories) {
  WriteRaw(At("file"), "x");
  MakeDir(At("dir"));
  MakeLink("file", At("link"));
  MakeLink("nothing", At("dangling"));
  // Two links that name each other. Each can be looked at as a link, but following them never
  // arrives, which is what the link limit catches.
  MakeLink("loop2", At("loop1"));
  MakeLink("loop1", At("loop2"));

  // B_FILE_NAME_LENGTH includes the terminating zero, so the longest name has one character less
  // and a name of the full length is refused. Only the traverse flag differs between the two
  // dangling cases and the two loop cases.
  const SetToCase cases[] = {
      {"existing file", "file", false, B_OK, true},
      {"existing directory", "dir", false, B_OK, true},
      {"missing name in existing directory", "missing", false, B_OK, false},
      {"name below a missing directory", "nodir/file", false, B_ENTRY_NOT_FOUND, false},
      {"name below a plain file", "file/x", false, B_NOT_A_DIRECTORY, false},
      {"dangling link itself", "dangling", false, B_OK, true},
      {"dangling link followed", "dangling", true, B_OK, false},
      {"loop of links itself", "loop1", false, B_OK, true},
      {"loop of links followed", "loop1", true, B_LINK_LIMIT, false},
      {"longest name", std::string(B_FILE_NAME_LENGTH - 1, 'n'), false, B_OK, false},
      {"name too long", std::string(B_FILE_NAME_LENGTH, 'n'), false, B_NAME_TOO_LONG, false},
      {"path too long", std::string(B_PATH_NAME_LENGTH, '/') + "x", false, B_NAME_TOO_LONG, false},
  };
  for (const SetToCase& c : cases) {
    SCOPED_TRACE(c.label);
    BEntry entry(At(c.path).c_str(), c.traverse);
    EXPECT_EQ(entry.InitCheck(), c.status);
    EXPECT_EQ(entry.Exists(), c.exists);
  }

  BEntry empty("");
  EXPECT_EQ(empty.InitCheck(), B_BAD_VALUE);
  // The cast picks the constructor that takes a path, as a bare nullptr could fit other pointer
  // overloads.
  BEntry null(static_cast<const char*>(nullptr));
  EXPECT_EQ(null.InitCheck(), B_BAD_VALUE);
  BEntry unset;
  EXPECT_EQ(unset.InitCheck(), B_NO_INIT);
  EXPECT_FALSE(unset.Exists());
  struct stat st;
  EXPECT_EQ(unset.GetStat(&st), B_NO_INIT);
}

TEST_F(EntryTest, StatTellsFilesDirectoriesAndLinksApart) {
  WriteRaw(At("file"), "12345");
  MakeDir(At("dir"));
  MakeLink("file", At("link"));

  BEntry file(At("file").c_str());
  EXPECT_TRUE(file.IsFile());
  EXPECT_FALSE(file.IsDirectory());
  EXPECT_FALSE(file.IsSymLink());
  off_t size = 0;
  ASSERT_EQ(file.GetSize(&size), B_OK);
  EXPECT_EQ(size, 5);

  BEntry dir(At("dir").c_str());
  EXPECT_TRUE(dir.IsDirectory());
  EXPECT_FALSE(dir.IsFile());

  // Without traverse the entry is the link: it is neither a file nor a directory, whatever it
  // points to, and GetStat describes the link too.
  BEntry link(At("link").c_str());
  EXPECT_TRUE(link.IsSymLink());
  EXPECT_FALSE(link.IsFile());
  struct stat st;
  ASSERT_EQ(link.GetStat(&st), B_OK);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(PathOf(link), At("link"));

  BEntry followed(At("link").c_str(), true);
  EXPECT_TRUE(followed.IsFile());
  EXPECT_FALSE(followed.IsSymLink());
  EXPECT_EQ(PathOf(followed), At("file"));

  BEntry missing(At("missing").c_str());
  // The entry is valid but has nothing to describe, so the error comes from GetStat and the type
  // checks answer false.
  EXPECT_EQ(missing.GetStat(&st), B_ENTRY_NOT_FOUND);
  EXPECT_FALSE(missing.IsFile());
}

TEST_F(EntryTest, PathsAreAbsoluteWithTheirDirectoryResolved) {
  MakeDir(At("real"));
  WriteRaw(At("real/file"), "");
  MakeLink("real", At("alias"));
  // The paths in the table are relative, so they resolve against the test directory from here on.
  ASSERT_EQ(chdir(fDir.Path().c_str()), 0);

  struct Case {
    const char* path;
    std::string expected;
  } cases[] = {
      {"real/file", At("real/file")},  {"./real/file", At("real/file")},
      {"real//file", At("real/file")}, {"real/../real/file", At("real/file")},
      {"alias/file", At("real/file")},  // a link in the directory part is resolved
      {"alias", At("alias")},           // the last component is kept
      {"real/", At("real")},           {"real/.", At("real")},
      {"real/..", fDir.Path()},        {"alias/new", At("real/new")},
  };
  // The directory part is resolved fully and the last name is kept as written: alias/new becomes
  // real/new though "new" does not exist, yet "alias" alone stays a link. A trailing "/", "." or
  // ".." leaves no name to keep, so the directory itself is named.
  for (const Case& c : cases) {
    BEntry entry(c.path);
    ASSERT_EQ(entry.InitCheck(), B_OK) << c.path;
    EXPECT_EQ(PathOf(entry), c.expected) << c.path;
  }
  BEntry file("real/file");
  EXPECT_EQ(NameOf(file), "file");
  char tiny[4];
  // Four bytes cannot hold the absolute path and its zero; the call fails and does not cut the
  // path short.
  EXPECT_EQ(file.GetPath(tiny, sizeof(tiny)), B_NAME_TOO_LONG);

  BEntry root("/");
  ASSERT_EQ(root.InitCheck(), B_OK);
  EXPECT_EQ(PathOf(root), "/");
  // The root has no name in a parent, so its name is the slash itself, and asking for its parent
  // finds nothing.
  EXPECT_EQ(NameOf(root), "/");
  BEntry parent;
  EXPECT_EQ(root.GetParent(&parent), B_ENTRY_NOT_FOUND);
}

TEST_F(EntryTest, TraverseFollowsEveryLinkInTurn) {
  MakeDir(At("a"));
  MakeDir(At("b"));
  WriteRaw(At("b/target"), "t");
  MakeLink("../b/hop", At("a/start"));    // relative to the link's own directory
  MakeLink(At("b/target"), At("b/hop"));  // absolute
  // Two hops: a/start leads to ../b/hop, read from "a" and not from the working directory, and
  // b/hop then gives the full path of b/target.
  BEntry entry(At("a/start").c_str(), true);
  ASSERT_EQ(entry.InitCheck(), B_OK);
  EXPECT_EQ(PathOf(entry), At("b/target"));
  EXPECT_TRUE(entry.IsFile());

  MakeLink("gone", At("b/broken"));
  BEntry broken(At("b/broken").c_str(), true);
  ASSERT_EQ(broken.InitCheck(), B_OK);  // names the missing target
  EXPECT_EQ(PathOf(broken), At("b/gone"));
  EXPECT_FALSE(broken.Exists());
}

TEST_F(EntryTest, ParentsAndDirectoryRelativeEntries) {
  MakeDir(At("sub"));
  WriteRaw(At("sub/file"), "");
  BEntry entry(At("sub/file").c_str());

  BEntry parent;
  ASSERT_EQ(entry.GetParent(&parent), B_OK);
  EXPECT_EQ(PathOf(parent), At("sub"));
  EXPECT_TRUE(parent.IsDirectory());
  BDirectory dir;
  ASSERT_EQ(entry.GetParent(&dir), B_OK);
  EXPECT_TRUE(dir.Contains("file"));

  // Built from a directory and a name, this must equal the entry built from the full path, so
  // comparison looks at what is named and not at how it was set.
  BEntry relative(&dir, "file");
  EXPECT_EQ(relative, entry);
  // An absolute path ignores the directory passed with it.
  BEntry absolute(&dir, At("elsewhere").c_str());
  EXPECT_EQ(PathOf(absolute), At("elsewhere"));
  BDirectory unsetDir;
  BEntry fromUnset(&unsetDir, "file");
  // The unset directory counts as a bad argument, so the entry reports B_BAD_VALUE and not the
  // B_NO_INIT of an entry never set.
  EXPECT_EQ(fromUnset.InitCheck(), B_BAD_VALUE);
}

TEST_F(EntryTest, CopiesAndComparisons) {
  WriteRaw(At("one"), "");
  BEntry one(At("one").c_str());
  BEntry copy(one);
  EXPECT_TRUE(copy == one);
  // No file "two" exists, but its directory does, so this is a valid entry that differs from the
  // first.
  BEntry other(At("two").c_str());
  EXPECT_TRUE(other != one);
  other = one;
  EXPECT_TRUE(other == one);
  EXPECT_EQ(PathOf(other), At("one"));
  BEntry unset, failed(At("no/such").c_str());
  EXPECT_TRUE(unset == failed);  // neither names anything
  EXPECT_TRUE(unset != one);
}

TEST_F(EntryTest, RemoveDeletesWhatTheEntryNames) {
  WriteRaw(At("file"), "");
  MakeDir(At("empty"));
  MakeDir(At("full"));
  WriteRaw(At("full/inside"), "");
  WriteRaw(At("target"), "");
  MakeLink("target", At("link"));

  BEntry file(At("file").c_str());
  // Removing the file leaves the entry valid, as it still names a place in an existing directory.
  // That is why a second removal reports a missing entry and not an unset object.
  ASSERT_EQ(file.Remove(), B_OK);
  EXPECT_FALSE(PathExists(At("file")));
  EXPECT_EQ(file.InitCheck(), B_OK);
  EXPECT_FALSE(file.Exists());
  EXPECT_EQ(file.Remove(), B_ENTRY_NOT_FOUND);

  EXPECT_EQ(BEntry(At("empty").c_str()).Remove(), B_OK);
  EXPECT_FALSE(PathExists(At("empty")));
  // Removal does not go down into a directory: a full one is refused and what it holds stays.
  EXPECT_EQ(BEntry(At("full").c_str()).Remove(), B_DIRECTORY_NOT_EMPTY);
  EXPECT_TRUE(PathExists(At("full/inside")));

  // Removes the link and leaves its target, because this entry was set without traverse.
  EXPECT_EQ(BEntry(At("link").c_str()).Remove(), B_OK);
  EXPECT_FALSE(PathExists(At("link")));
  EXPECT_TRUE(PathExists(At("target")));
}

TEST_F(EntryTest, RenameAndMoveKeepTheEntryOnTheObject) {
  WriteRaw(At("a"), "A");
  WriteRaw(At("b"), "B");
  MakeDir(At("sub"));

  BEntry entry(At("a").c_str());
  ASSERT_EQ(entry.Rename("renamed"), B_OK);
  EXPECT_EQ(PathOf(entry), At("renamed"));
  EXPECT_EQ(ReadRaw(At("renamed")), "A");
  EXPECT_FALSE(PathExists(At("a")));

  // By default an existing target is refused, and both the files and the entry stay as they were.
  // Passing true below replaces it, so "b" then holds "A".
  EXPECT_EQ(entry.Rename("b"), B_FILE_EXISTS);
  EXPECT_EQ(ReadRaw(At("b")), "B");
  EXPECT_EQ(PathOf(entry), At("renamed"));
  ASSERT_EQ(entry.Rename("b", true), B_OK);
  EXPECT_EQ(ReadRaw(At("b")), "A");
  EXPECT_FALSE(PathExists(At("renamed")));

  EXPECT_EQ(entry.Rename("nodir/x"), B_ENTRY_NOT_FOUND);
  EXPECT_EQ(entry.Rename(""), B_BAD_VALUE);

  BDirectory sub(At("sub").c_str());
  // Without a new name the current one is kept, so "b" becomes sub/b; the next call moves within
  // the same directory and renames it to "c".
  ASSERT_EQ(entry.MoveTo(&sub), B_OK);
  EXPECT_EQ(PathOf(entry), At("sub/b"));
  EXPECT_EQ(ReadRaw(At("sub/b")), "A");
  ASSERT_EQ(entry.MoveTo(&sub, "c"), B_OK);
  EXPECT_EQ(ReadRaw(At("sub/c")), "A");
  ASSERT_EQ(entry.Rename(At("top").c_str()), B_OK);  // an absolute target
  EXPECT_EQ(ReadRaw(At("top")), "A");

  BEntry missing(At("missing").c_str());
  // The entry is valid, so the failure is that of the missing file; the unset one below fails
  // before any file is looked for.
  EXPECT_EQ(missing.Rename("other"), B_ENTRY_NOT_FOUND);
  BEntry unset;
  EXPECT_EQ(unset.Rename("x"), B_NO_INIT);
  EXPECT_EQ(unset.MoveTo(&sub), B_NO_INIT);
}

}  // namespace
