/*
 * Opens directories, walks and counts their names, and finds or creates things below them. Each
 * SetTo builds a BEntry with its links followed and hands it to Opened, which opens the descriptor
 * through BNode::OpenNode and then records the path. Later calls draw on both: the descriptor for
 * system calls relative to the directory, fPath for the entries handed out. Methods that need an
 * open directory ask InitCheck first.
 */
#include <Directory.h>
#include <Entry.h>
#include <File.h>
#include <fcntl.h>

#include <cstring>

#include "internal/PosixFiles.h"

BDirectory::BDirectory() = default;

BDirectory::BDirectory(const char* path) { SetTo(path); }

BDirectory::BDirectory(const BEntry* entry) { SetTo(entry); }

BDirectory::BDirectory(const BDirectory* dir, const char* path) { SetTo(dir, path); }

// The stream must be closed here: once BNode's destructor runs, this part of the object is gone
// and only BNode::Unset can be reached.
BDirectory::~BDirectory() { BDirectory::Unset(); }

// Each way in resolves the directory's entry first, so that the path kept
// for the entries made from it has no links in it. Nothing is closed before
// that: the directory named may be relative to this one.
status_t BDirectory::SetTo(const char* path) {
  BEntry entry(path, true);
  return Opened(entry);
}

status_t BDirectory::SetTo(const BEntry* entry) {
  if (entry == nullptr) return UnsetWithError(B_BAD_VALUE);
  if (entry->InitCheck() != B_OK) return UnsetWithError(entry->InitCheck());
  // The given entry may itself name a link, so its path is resolved once more with traverse on.
  BEntry resolved(entry->fPath.c_str(), true);
  return Opened(resolved);
}

status_t BDirectory::SetTo(const BDirectory* dir, const char* path) {
  BEntry entry(dir, path, true);
  return Opened(entry);
}

// A failed entry needs no test here, as OpenNode turns its InitCheck error into this object's
// status. On success OpenNode has already called Unset, which clears fPath, so the path can be
// stored only afterwards.
status_t BDirectory::Opened(const BEntry& entry) {
  status_t status = OpenNode(&entry, O_RDONLY | O_DIRECTORY);
  if (status == B_OK) fPath = entry.fPath;
  return status;
}

void BDirectory::Unset() {
  if (fStream != nullptr) posix_files::closeDirStream(fStream);
  fStream = nullptr;
  fPath.clear();
  BNode::Unset();
}

status_t BDirectory::GetEntry(BEntry* entry) const {
  if (InitCheck() != B_OK) return InitCheck();
  if (entry == nullptr) return B_BAD_VALUE;
  return entry->SetTo(fPath.c_str());
}

status_t BDirectory::FindEntry(const char* path, BEntry* entry, bool traverse) const {
  if (InitCheck() != B_OK) return InitCheck();
  if (entry == nullptr || path == nullptr || path[0] == '\0') return B_BAD_VALUE;
  struct stat st;
  // A link is not followed here, so a dangling one passes. With traverse the Exists test below
  // turns it down, because SetTo accepts a link whose final name is missing.
  status_t status = posix_files::statAt(Descriptor(), path, &st, AT_SYMLINK_NOFOLLOW);
  if (status == B_OK) status = entry->SetTo(this, path, traverse);
  if (status == B_OK && traverse && !entry->Exists()) status = B_ENTRY_NOT_FOUND;
  if (status != B_OK) entry->Unset();
  return status;
}

bool BDirectory::Contains(const char* path) const {
  if (InitCheck() != B_OK || path == nullptr || path[0] == '\0') return false;
  struct stat st;
  return posix_files::statAt(Descriptor(), path, &st, AT_SYMLINK_NOFOLLOW) == B_OK;
}

status_t BDirectory::CreateDirectory(const char* path, BDirectory* dir) {
  if (InitCheck() != B_OK) return InitCheck();
  if (path == nullptr || path[0] == '\0') return B_BAD_VALUE;
  status_t status = posix_files::makeDirectoryAt(Descriptor(), path, 0777);
  if (status == B_OK && dir != nullptr) status = dir->SetTo(this, path);
  return status;
}

status_t BDirectory::CreateFile(const char* path, BFile* file, bool failIfExists) {
  if (InitCheck() != B_OK) return InitCheck();
  if (path == nullptr || path[0] == '\0') return B_BAD_VALUE;
  uint32 mode = B_READ_WRITE | B_CREATE_FILE | B_ERASE_FILE;
  if (failIfExists) mode |= B_FAIL_IF_EXISTS;
  // Used when the caller wants no open file; its destructor closes the new file on return.
  BFile local;
  return (file != nullptr ? file : &local)->SetTo(this, path, mode);
}

status_t BDirectory::GetNextEntry(BEntry* entry, bool traverse) {
  if (InitCheck() != B_OK) return InitCheck();
  if (entry == nullptr) return B_BAD_VALUE;
  // The stream is kept between calls and holds the position of the walk, until Rewind resets it or
  // Unset closes it.
  if (fStream == nullptr) {
    status_t status = posix_files::openDirStream(Descriptor(), &fStream);
    if (status != B_OK) return status;
  }
  const char* name;
  status_t status = posix_files::readDirName(fStream, &name);
  if (status == B_OK) status = entry->SetTo(this, name, traverse);
  if (status != B_OK) entry->Unset();
  return status;
}

status_t BDirectory::Rewind() {
  if (InitCheck() != B_OK) return InitCheck();
  if (fStream != nullptr) posix_files::rewindDirStream(fStream);
  return B_OK;
}

int32 BDirectory::CountEntries() const {
  if (InitCheck() != B_OK) return InitCheck();
  DIR* stream;
  status_t status = posix_files::openDirStream(Descriptor(), &stream);
  if (status != B_OK) return status;
  int32 count = 0;
  const char* name;
  while ((status = posix_files::readDirName(stream, &name)) == B_OK) ++count;
  posix_files::closeDirStream(stream);
  // Running out of names is the normal end of the loop; another status is an error and is returned
  // in place of the count.
  return status == B_ENTRY_NOT_FOUND ? count : status;
}

status_t create_directory(const char* path, mode_t mode) {
  if (path == nullptr || path[0] == '\0') return B_BAD_VALUE;
  std::string whole(path);
  if (whole.size() >= B_PATH_NAME_LENGTH) return B_NAME_TOO_LONG;
  // Each prefix that ends a component, shortest first.
  for (size_t start = 0; start < whole.size();) {
    size_t end = whole.find('/', start);
    if (end == std::string::npos) end = whole.size();
    // Skips empty components. For "/a//b" the prefixes tried are "/a" and "/a//b"; the leading
    // slash and the doubled one give end == start.
    if (end > start) {
      std::string prefix = whole.substr(0, end);
      status_t status = posix_files::makeDirectoryAt(AT_FDCWD, prefix.c_str(), mode);
      // Creating first and looking only when the name is taken means a directory that someone else
      // makes in the meantime is accepted too.
      if (status == B_FILE_EXISTS) {
        struct stat st;
        bool last = whole.find_first_not_of('/', end) == std::string::npos;
        // Flag 0 follows links, so a link to a directory passes as a directory.
        status = posix_files::statAt(AT_FDCWD, prefix.c_str(), &st, 0);
        if (status != B_OK || !S_ISDIR(st.st_mode)) return last ? B_FILE_EXISTS : B_NOT_A_DIRECTORY;
      } else if (status != B_OK) {
        return status;
      }
    }
    start = end + 1;
  }
  return B_OK;
}
