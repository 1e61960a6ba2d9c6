/*
 * These tests cover BDirectory: opening a directory in several ways, finding and creating entries
 * in it, walking through it, and the free function create_directory. Each one lays out files,
 * directories and links with the fixture's helpers, acts through the kit, and then looks at the
 * disk or at the resulting path. Two kinds of state matter throughout: the open directory, from
 * which relative names are resolved, and the position of the walk, which GetNextEntry moves and
 * Rewind resets. Several tests also pin down what an object holds after a failed call.
 */
#include <Directory.h>
#include <Entry.h>
#include <File.h>
#include <unistd.h>

#include <set>

#include "StorageTestUtil.h"

namespace {

class DirectoryTest : public StorageTest {
 protected:
  static std::string PathOf(const BEntry& entry) {
    char path[B_PATH_NAME_LENGTH];
    EXPECT_EQ(entry.GetPath(path, sizeof(path)), B_OK);
    return path;
  }

  // Every name of the walk, from where it stands to its end.
  static std::set<std::string> RestOfWalk(BDirectory& dir) {
    std::set<std::string> names;
    BEntry entry;
    status_t status;
    while ((status = dir.GetNextEntry(&entry)) == B_OK) {
      char name[B_FILE_NAME_LENGTH];
      EXPECT_EQ(entry.GetName(name), B_OK);
      // insert reports whether the name was new, so an entry listed twice fails here instead of
      // vanishing in the set.
      EXPECT_TRUE(names.insert(name).second) << name << " listed twice";
    }
    EXPECT_EQ(status, B_ENTRY_NOT_FOUND);
    // The call that finds no more entries also has to leave the entry unset, so the last name is
    // not taken for another result.
    EXPECT_NE(entry.InitCheck(), B_OK);
    return names;
  }
};

TEST_F(DirectoryTest, OpensOnlyDirectories) {
  MakeDir(At("dir"));
  WriteRaw(At("file"), "");
  MakeLink("dir", At("link"));

  // Each status must come out the same by path, by entry and relative to another directory. For
  // "missing" the BEntry itself is valid, as its parent exists, so the error has to come from
  // opening the directory.
  struct Case {
    const char* name;
    status_t status;
  } cases[] = {
      {"dir", B_OK},
      {"link", B_OK},
      {"file", B_NOT_A_DIRECTORY},
      {"missing", B_ENTRY_NOT_FOUND},
      {"missing/below", B_ENTRY_NOT_FOUND},
  };
  for (const Case& c : cases) {
    BDirectory byPath(At(c.name).c_str());
    EXPECT_EQ(byPath.InitCheck(), c.status) << c.name;
    BEntry entry(At(c.name).c_str());
    BDirectory byEntry(&entry);
    EXPECT_EQ(byEntry.InitCheck(), c.status) << c.name;
    BDirectory top(fDir.Path().c_str());
    BDirectory relative(&top, c.name);
    EXPECT_EQ(relative.InitCheck(), c.status) << c.name;
  }

  BDirectory viaLink(At("link").c_str());
  BEntry own;
  ASSERT_EQ(viaLink.GetEntry(&own), B_OK);
  // The directory reports its own path, not that of the link it was opened through.
  EXPECT_EQ(PathOf(own), At("dir"));
  EXPECT_TRUE(viaLink.IsDirectory());

  BDirectory unset;
  EXPECT_EQ(unset.InitCheck(), B_NO_INIT);
  EXPECT_EQ(unset.GetEntry(&own), B_NO_INIT);
  // The count is also used to carry the error, so callers must check for a negative number before
  // using it.
  EXPECT_EQ(unset.CountEntries(), B_NO_INIT);
  EXPECT_FALSE(unset.Contains("dir"));
}

TEST_F(DirectoryTest, FindEntryWithAndWithoutTraverse) {
  MakeDir(At("sub"));
  WriteRaw(At("sub/file"), "f");
  MakeLink("sub/file", At("link"));
  MakeLink("nowhere", At("dangling"));
  BDirectory dir(fDir.Path().c_str());
  ASSERT_EQ(dir.InitCheck(), B_OK);

  BEntry entry;
  ASSERT_EQ(dir.FindEntry("sub/file", &entry), B_OK);
  EXPECT_EQ(PathOf(entry), At("sub/file"));
  EXPECT_TRUE(entry.IsFile());

  ASSERT_EQ(dir.FindEntry("link", &entry), B_OK);
  EXPECT_TRUE(entry.IsSymLink());
  EXPECT_EQ(PathOf(entry), At("link"));
  // The third argument asks for links to be followed: the entry then names sub/file, where the
  // call above kept the link itself.
  ASSERT_EQ(dir.FindEntry("link", &entry, true), B_OK);
  EXPECT_TRUE(entry.IsFile());
  EXPECT_EQ(PathOf(entry), At("sub/file"));

  ASSERT_EQ(dir.FindEntry("dangling", &entry), B_OK);
  EXPECT_TRUE(entry.IsSymLink());
  // Following a link to nothing is an error here, although a BEntry built with traverse accepts a
  // missing target. The entry held the link before this call and must be unset after it.
  EXPECT_EQ(dir.FindEntry("dangling", &entry, true), B_ENTRY_NOT_FOUND);
  EXPECT_EQ(entry.InitCheck(), B_NO_INIT);

  // Fills the entry first, so the check after the failed search shows that the old value was
  // cleared.
  ASSERT_EQ(dir.FindEntry("sub", &entry), B_OK);
  EXPECT_EQ(dir.FindEntry("missing", &entry), B_ENTRY_NOT_FOUND);
  EXPECT_EQ(entry.InitCheck(), B_NO_INIT);
  EXPECT_EQ(dir.FindEntry("missing", nullptr), B_BAD_VALUE);

  EXPECT_TRUE(dir.Contains("sub"));
  EXPECT_TRUE(dir.Contains("sub/file"));
  // Contains does not follow the link, so one that leads nowhere still counts as present.
  EXPECT_TRUE(dir.Contains("dangling"));
  EXPECT_FALSE(dir.Contains("missing"));
  EXPECT_FALSE(dir.Contains(""));
}

TEST_F(DirectoryTest, CreatesDirectoriesAndFiles) {
  BDirectory top(fDir.Path().c_str());
  BDirectory made;
  ASSERT_EQ(top.CreateDirectory("new", &made), B_OK);
  EXPECT_TRUE(S_ISDIR(StatOf(At("new")).st_mode));
  ASSERT_EQ(made.InitCheck(), B_OK);
  BEntry own;
  ASSERT_EQ(made.GetEntry(&own), B_OK);
  EXPECT_EQ(PathOf(own), At("new"));
  // Unlike create_directory, this call refuses an existing directory, and it does not make the
  // missing parent in the next line either.
  EXPECT_EQ(top.CreateDirectory("new", nullptr), B_FILE_EXISTS);
  EXPECT_EQ(top.CreateDirectory("nodir/new", nullptr), B_ENTRY_NOT_FOUND);
  ASSERT_EQ(top.CreateDirectory("new/inner", nullptr), B_OK);
  EXPECT_TRUE(S_ISDIR(StatOf(At("new/inner")).st_mode));

  BFile file;
  ASSERT_EQ(made.CreateFile("file", &file), B_OK);
  EXPECT_TRUE(file.IsReadable());
  EXPECT_TRUE(file.IsWritable());
  ASSERT_EQ(file.Write("abc", 3), 3);
  char back[3];
  EXPECT_EQ(file.ReadAt(0, back, 3), 3);
  // Read from disk while file is still open, so the written bytes must not wait for it to be
  // closed.
  EXPECT_EQ(ReadRaw(At("new/file")), "abc");

  // With true as the last argument an existing file is refused and keeps its contents. The
  // default, used below, opens and empties it.
  EXPECT_EQ(made.CreateFile("file", nullptr, true), B_FILE_EXISTS);
  EXPECT_EQ(ReadRaw(At("new/file")), "abc");
  ASSERT_EQ(made.CreateFile("file", nullptr), B_OK);  // empties it
  EXPECT_EQ(ReadRaw(At("new/file")), "");
  EXPECT_EQ(made.CreateFile("inner", nullptr), B_IS_A_DIRECTORY);
}

TEST_F(DirectoryTest, DescendsInPlace) {
  BDirectory walk(fDir.Path().c_str());
  // The same object is both the parent and the result. The new directory has to be made and opened
  // from the old one before the object is switched over.
  ASSERT_EQ(walk.CreateDirectory("deep", &walk), B_OK);
  ASSERT_EQ(walk.CreateDirectory("deeper", &walk), B_OK);
  BEntry own;
  ASSERT_EQ(walk.GetEntry(&own), B_OK);
  EXPECT_EQ(PathOf(own), At("deep/deeper"));
  ASSERT_EQ(walk.CreateFile("leaf", nullptr), B_OK);
  EXPECT_TRUE(PathExists(At("deep/deeper/leaf")));

  ASSERT_EQ(walk.SetTo(&walk, ".."), B_OK);
  ASSERT_EQ(walk.GetEntry(&own), B_OK);
  EXPECT_EQ(PathOf(own), At("deep"));
  // A failed SetTo does not fall back to the earlier directory: the object keeps the error, and
  // walk is no longer usable as "deep".
  EXPECT_EQ(walk.SetTo(&walk, "missing"), B_ENTRY_NOT_FOUND);
  EXPECT_EQ(walk.InitCheck(), B_ENTRY_NOT_FOUND);
}

// The directory, not the working directory or the path it was opened by,
// is where relative names land.
TEST_F(DirectoryTest, RelativeNamesFollowTheOpenDirectory) {
  MakeDir(At("work"));
  MakeDir(At("elsewhere"));
  BDirectory dir(At("work").c_str());
  ASSERT_EQ(dir.InitCheck(), B_OK);
  ASSERT_EQ(chdir(At("elsewhere").c_str()), 0);
  // Both traps are set after opening: the working directory is elsewhere and the old path is gone.
  // The files can land in "moved" only if names are resolved from the open directory itself.
  ASSERT_EQ(rename(At("work").c_str(), At("moved").c_str()), 0);

  ASSERT_EQ(dir.CreateFile("f", nullptr), B_OK);
  ASSERT_EQ(dir.CreateDirectory("d", nullptr), B_OK);
  EXPECT_TRUE(PathExists(At("moved/f")));
  EXPECT_TRUE(PathExists(At("moved/d")));
  EXPECT_FALSE(PathExists(At("elsewhere/f")));
  EXPECT_TRUE(dir.Contains("f"));
  EXPECT_EQ(dir.CountEntries(), 2);
}

TEST_F(DirectoryTest, ListsEveryEntryOnce) {
  MakeDir(At("list"));
  WriteRaw(At("list/a"), "");
  WriteRaw(At("list/b"), "");
  MakeDir(At("list/c"));
  MakeLink("a", At("list/d"));
  const std::set<std::string> all = {"a", "b", "c", "d"};

  BDirectory dir(At("list").c_str());
  EXPECT_EQ(dir.CountEntries(), 4);
  BEntry first;
  // Takes one step before counting, so a count that disturbed the walk would change what
  // RestOfWalk returns. The order is not fixed, so the first name is noted and must be missing
  // from the other three.
  ASSERT_EQ(dir.GetNextEntry(&first), B_OK);
  char firstName[B_FILE_NAME_LENGTH];
  ASSERT_EQ(first.GetName(firstName), B_OK);
  EXPECT_EQ(dir.CountEntries(), 4);  // does not move the walk
  std::set<std::string> rest = RestOfWalk(dir);
  EXPECT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest.count(firstName), 0u);
  rest.insert(firstName);
  EXPECT_EQ(rest, all);

  BEntry entry;
  EXPECT_EQ(dir.GetNextEntry(&entry), B_ENTRY_NOT_FOUND);  // stays at the end
  ASSERT_EQ(dir.Rewind(), B_OK);
  EXPECT_EQ(RestOfWalk(dir), all);

  // With traverse the link's entry is what it names.
  ASSERT_EQ(dir.Rewind(), B_OK);
  std::set<std::string> paths;
  while (dir.GetNextEntry(&entry, true) == B_OK) paths.insert(PathOf(entry));
  // Four entries give three paths, because "d" is a link to "a" and both resolve to list/a.
  EXPECT_EQ(paths, (std::set<std::string>{At("list/a"), At("list/b"), At("list/c")}));

  MakeDir(At("empty"));
  BDirectory empty(At("empty").c_str());
  EXPECT_EQ(empty.CountEntries(), 0);
  EXPECT_EQ(empty.GetNextEntry(&entry), B_ENTRY_NOT_FOUND);
  EXPECT_EQ(empty.GetNextEntry(nullptr), B_BAD_VALUE);
}

TEST_F(DirectoryTest, CreateDirectoryMakesMissingParents) {
  ASSERT_EQ(create_directory(At("a/b/c").c_str(), 0755), B_OK);
  EXPECT_TRUE(S_ISDIR(StatOf(At("a/b/c")).st_mode));
  EXPECT_EQ(create_directory(At("a/b/c").c_str(), 0755), B_OK);  // already there
  // Doubled and trailing slashes do not count as empty names.
  EXPECT_EQ(create_directory(At("a//b/d/").c_str(), 0755), B_OK);
  EXPECT_TRUE(S_ISDIR(StatOf(At("a/b/d")).st_mode));

  // A fixed mask makes the result independent of the caller's environment. 0750 has none of the
  // bits in 022, so the mode arrives unchanged; the old mask is put back right after the call.
  mode_t mask = umask(022);
  EXPECT_EQ(create_directory(At("m/n").c_str(), 0750), B_OK);
  umask(mask);
  // The parent made along the way gets the requested mode too. The mask 07777 drops the file-type
  // bits, which st_mode also holds.
  EXPECT_EQ(StatOf(At("m")).st_mode & 07777, 0750u);
  EXPECT_EQ(StatOf(At("m/n")).st_mode & 07777, 0750u);

  WriteRaw(At("a/file"), "");
  // A plain file in the middle of the path is not a directory, but one at the end means the name
  // is taken, so the two errors differ.
  EXPECT_EQ(create_directory(At("a/file/x").c_str(), 0755), B_NOT_A_DIRECTORY);
  EXPECT_EQ(create_directory(At("a/file").c_str(), 0755), B_FILE_EXISTS);
  MakeLink("b", At("a/link"));
  EXPECT_EQ(create_directory(At("a/link/e").c_str(), 0755), B_OK);  // a link to a directory
  // The link's target "b" is relative to "a", so the new directory appears as a/b/e.
  EXPECT_TRUE(S_ISDIR(StatOf(At("a/b/e")).st_mode));

  ASSERT_EQ(chdir(fDir.Path().c_str()), 0);
  EXPECT_EQ(create_directory("rel/x", 0755), B_OK);
  EXPECT_TRUE(S_ISDIR(StatOf(At("rel/x")).st_mode));

  EXPECT_EQ(create_directory("", 0755), B_BAD_VALUE);
  EXPECT_EQ(create_directory(nullptr, 0755), B_BAD_VALUE);
}

}  // namespace
