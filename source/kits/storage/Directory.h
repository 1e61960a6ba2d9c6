// BDirectory: an open directory, its listing, and the creation and lookup of
// the names inside it. Relative names resolve against the open directory.
// Owns its descriptors. One thread at a time.
#ifndef _DIRECTORY_H
#define _DIRECTORY_H

#include <Node.h>
#include <dirent.h>

class BFile;

class BDirectory : public BNode {
 public:
  BDirectory();
  explicit BDirectory(const char* path);  // links are followed
  explicit BDirectory(const BEntry* entry);
  BDirectory(const BDirectory* dir, const char* path);
  ~BDirectory() override;

  // Something other than a directory gives B_NOT_A_DIRECTORY.
  status_t SetTo(const char* path);
  status_t SetTo(const BEntry* entry);
  status_t SetTo(const BDirectory* dir, const char* path);
  void Unset() override;

  // The directory's own entry.
  status_t GetEntry(BEntry* entry) const;

  // Sets entry to path below this directory; B_ENTRY_NOT_FOUND (entry unset)
  // when nothing is there, or, with traverse, when a link leads nowhere.
  status_t FindEntry(const char* path, BEntry* entry, bool traverse = false) const;
  // Whether anything is there under path (a link is not followed).
  bool Contains(const char* path) const;

  // A new directory (B_FILE_EXISTS when the name is taken), opened into dir
  // unless dir is null.
  status_t CreateDirectory(const char* path, BDirectory* dir);
  // Creates or empties a file and opens it read-write into file unless file
  // is null; with failIfExists an existing name gives B_FILE_EXISTS.
  status_t CreateFile(const char* path, BFile* file, bool failIfExists = false);

  // The listing, without "." and "..", in the file system's order:
  // B_ENTRY_NOT_FOUND after the last name. CountEntries leaves the walk alone.
  status_t GetNextEntry(BEntry* entry, bool traverse = false);
  status_t Rewind();
  int32 CountEntries() const;

 private:
  friend class BEntry;  // builds its paths on fPath

  status_t Opened(const BEntry& entry);

  std::string fPath;       // absolute path the directory was opened by
  DIR* fStream = nullptr;  // the walk of GetNextEntry, made on first use
};

// Makes the directory at path and every missing one above it, with the given
// permissions (less the umask). An existing directory is fine; a component
// that is something else gives B_NOT_A_DIRECTORY (B_FILE_EXISTS for the last).
status_t create_directory(const char* path, mode_t mode);

#endif  // _DIRECTORY_H
