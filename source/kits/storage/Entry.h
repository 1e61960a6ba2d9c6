// BEntry: a name in a directory, which may or may not name an existing
// object; a value that can be copied freely. One thread at a time per object.
// The entry keeps an absolute path whose directory part has no links, "." or
// ".." left, fixed when it is set; later renames elsewhere do not follow it.
#ifndef _ENTRY_H
#define _ENTRY_H

#include <Statable.h>
#include <StorageDefs.h>

#include <string>

class BDirectory;

class BEntry : public BStatable {
 public:
  BEntry();
  // A relative path starts at the current directory. With traverse, a
  // symbolic link is replaced by what it names, link after link.
  explicit BEntry(const char* path, bool traverse = false);
  BEntry(const BDirectory* dir, const char* path, bool traverse = false);
  BEntry(const BEntry& other);
  BEntry& operator=(const BEntry& other);
  ~BEntry() override;

  // B_OK when the entry's directory exists, even if the entry does not;
  // B_ENTRY_NOT_FOUND or B_NOT_A_DIRECTORY when the directory part is
  // missing or not a directory; B_NAME_TOO_LONG past B_PATH_NAME_LENGTH or
  // B_FILE_NAME_LENGTH; B_LINK_LIMIT for a loop of links; B_NO_INIT when unset.
  status_t InitCheck() const;
  status_t SetTo(const char* path, bool traverse = false);
  status_t SetTo(const BDirectory* dir, const char* path, bool traverse = false);
  void Unset();

  // Whether something (a dangling link too) is there under the name.
  bool Exists() const;

  status_t GetStat(struct stat* st) const override;

  // The last component ("/" for the root) into a B_FILE_NAME_LENGTH buffer.
  status_t GetName(char* buffer) const;
  // The absolute path; B_NAME_TOO_LONG when it does not fit in size bytes.
  status_t GetPath(char* buffer, size_t size) const;
  // The directory holding the entry; B_ENTRY_NOT_FOUND for the root.
  status_t GetParent(BEntry* entry) const;
  status_t GetParent(BDirectory* dir) const;

  // Removes the object (an empty directory, or anything else without
  // following a link). The entry stays set, naming nothing now.
  status_t Remove();
  // Renames the object to path, relative to the entry's own directory, or to
  // path below dir (the entry's name when path is null). Without clobber an
  // existing target gives B_FILE_EXISTS. The entry then names the new place.
  status_t Rename(const char* path, bool clobber = false);
  status_t MoveTo(const BDirectory* dir, const char* path = nullptr, bool clobber = false);

  // Equal when neither is initialised, or both name the same path.
  bool operator==(const BEntry& other) const;
  bool operator!=(const BEntry& other) const;

 private:
  friend class BDirectory;  // resolves and keeps fPath

  status_t set_modification_time(time_t mtime) override;
  status_t set_permissions(mode_t permissions) override;
  status_t MoveToPath(const BEntry& target, bool clobber);

  status_t fStatus = B_NO_INIT;
  std::string fPath;  // absolute; empty unless fStatus is B_OK
};

#endif  // _ENTRY_H
