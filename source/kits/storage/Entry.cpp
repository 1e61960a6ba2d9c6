/*
 * Turns path names into absolute entry paths and runs stat, rename, remove and attribute changes
 * on them. Both SetTo forms end in resolveEntry, which has the system resolve the directory part,
 * and with traverse in followLinks, which repeats that for each link target. The result is kept as
 * plain text in fPath and no descriptor is held, so each later operation looks the path up afresh.
 * fPath is filled only when fStatus is B_OK, which is why the public operations test fStatus
 * before using it.
 */
#include <Directory.h>
#include <Entry.h>
#include <fcntl.h>

#include <cstring>

#include "internal/PosixFiles.h"

namespace {

// The most links followed in a row, as the kernel allows.
constexpr int kMaxLinks = 40;

// The root already ends in a slash: "/" and "tmp" give "/tmp", not "//tmp".
std::string joinPath(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// The directory part of an absolute entry path (never empty).
std::string parentOf(const std::string& path) {
  // For "/a/b" the last slash is at 2 and the result is "/a"; for "/a" it is at 0, where a plain
  // substr would give an empty string.
  size_t slash = path.rfind('/');
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Turns path into the absolute path of an entry whose directory part is
// resolved by the system; the last component is kept as written.
status_t resolveEntry(std::string path, std::string* out) {
  // Writes *out only on success. Example: with current directory /home/u, "docs/../x" splits into
  // "docs/.." and "x"; the first part resolves to /home/u and the result is /home/u/x, whether or
  // not x exists.
  if (path.empty()) return B_BAD_VALUE;
  if (path.size() >= B_PATH_NAME_LENGTH) return B_NAME_TOO_LONG;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") {
    *out = path;
    return B_OK;
  }
  size_t slash = path.rfind('/');
  std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string resolved;
  if (leaf == "." || leaf == "..") {
    // These name a directory that must exist; it is its own entry.
    status_t status = posix_files::realPath(path.c_str(), &resolved);
    if (status != B_OK) return status;
  } else {
    // A bare name lives in the current directory, and a slash at 0 means the root, so one
    // character is kept there instead of none.
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    status_t status = posix_files::realPath(dir.c_str(), &resolved);
    if (status != B_OK) return status;
    struct stat st;
    status = posix_files::statAt(AT_FDCWD, resolved.c_str(), &st, 0);
    if (status != B_OK) return status;
    // A path can resolve to a plain file as well, and nothing can be an entry below that.
    if (!S_ISDIR(st.st_mode)) return B_NOT_A_DIRECTORY;
    // GetName relies on this limit when it copies into a B_FILE_NAME_LENGTH buffer.
    if (leaf.size() >= B_FILE_NAME_LENGTH) return B_NAME_TOO_LONG;
    resolved = joinPath(resolved, leaf);
  }
  // A short relative path can grow past the limit once it is absolute. BNode::OpenNode relies on
  // this bound for its fixed buffer.
  if (resolved.size() >= B_PATH_NAME_LENGTH) return B_NAME_TOO_LONG;
  *out = resolved;
  return B_OK;
}

// Replaces a link at *path by what it names until something else (or
// nothing) is there.
status_t followLinks(std::string* path) {
  for (int hops = 0;; ++hops) {
    struct stat st;
    status_t status = posix_files::statAt(AT_FDCWD, path->c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (status == B_ENTRY_NOT_FOUND) return B_OK;  // a link into nothing names a missing entry
    if (status != B_OK) return status;
    if (!S_ISLNK(st.st_mode)) return B_OK;
    // Tested after the stat, so a chain of exactly 40 links still succeeds; a 41st link gives the
    // error.
    if (hops == kMaxLinks) return B_LINK_LIMIT;
    std::string target;
    status = posix_files::readLink(path->c_str(), &target);
    if (status != B_OK) return status;
    if (target.empty()) return B_ENTRY_NOT_FOUND;
    // A relative target counts from the directory holding the link: /a/b/l pointing to "../x"
    // becomes /a/b/../x, which resolveEntry turns into /a/x.
    if (target[0] != '/') target = joinPath(parentOf(*path), target);
    status = resolveEntry(target, path);
    if (status != B_OK) return status;
  }
}

}  // namespace

BEntry::BEntry() = default;

BEntry::BEntry(const char* path, bool traverse) { SetTo(path, traverse); }

BEntry::BEntry(const BDirectory* dir, const char* path, bool traverse) {
  SetTo(dir, path, traverse);
}

BEntry::BEntry(const BEntry& other) = default;

BEntry& BEntry::operator=(const BEntry& other) = default;

BEntry::~BEntry() = default;

// The old path is dropped first, so a failed call leaves the entry empty with the error in
// fStatus.
status_t BEntry::SetTo(const char* path, bool traverse) {
  Unset();
  if (path == nullptr) return fStatus = B_BAD_VALUE;
  std::string resolved;
  status_t status = resolveEntry(path, &resolved);
  if (status == B_OK && traverse) status = followLinks(&resolved);
  if (status != B_OK) return fStatus = status;
  fPath = resolved;
  return fStatus = B_OK;
}

status_t BEntry::SetTo(const BDirectory* dir, const char* path, bool traverse) {
  if (dir == nullptr || dir->InitCheck() != B_OK || path == nullptr || path[0] == '\0') {
    Unset();
    return fStatus = B_BAD_VALUE;
  }
  // An absolute path ignores dir, although dir must still be initialised. Otherwise the text of
  // dir's fPath is used, not its descriptor.
  if (path[0] == '/') return SetTo(path, traverse);
  return SetTo(joinPath(dir->fPath, path).c_str(), traverse);
}

void BEntry::Unset() {
  fStatus = B_NO_INIT;
  fPath.clear();
}

status_t BEntry::InitCheck() const { return fStatus; }

// False also covers an unset entry and a stat that fails for another reason, such as a directory
// that may not be searched.
bool BEntry::Exists() const {
  struct stat st;
  return GetStat(&st) == B_OK;
}

status_t BEntry::GetStat(struct stat* st) const {
  if (fStatus != B_OK) return fStatus;
  if (st == nullptr) return B_BAD_VALUE;
  return posix_files::statAt(AT_FDCWD, fPath.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

status_t BEntry::GetName(char* buffer) const {
  if (fStatus != B_OK) return fStatus;
  if (buffer == nullptr) return B_BAD_VALUE;
  // For the root, taking what follows the last slash would give an empty name.
  std::string name = fPath == "/" ? fPath : fPath.substr(fPath.rfind('/') + 1);
  std::memcpy(buffer, name.c_str(), name.size() + 1);  // shorter than B_FILE_NAME_LENGTH
  return B_OK;
}

status_t BEntry::GetPath(char* buffer, size_t size) const {
  if (fStatus != B_OK) return fStatus;
  if (buffer == nullptr) return B_BAD_VALUE;
  // The terminating null needs room too: a path of 4 characters takes a size of at least 5.
  if (fPath.size() >= size) return B_NAME_TOO_LONG;
  std::memcpy(buffer, fPath.c_str(), fPath.size() + 1);
  return B_OK;
}

status_t BEntry::GetParent(BEntry* entry) const {
  if (fStatus != B_OK) return fStatus;
  if (entry == nullptr) return B_BAD_VALUE;
  if (fPath == "/") return B_ENTRY_NOT_FOUND;
  // parentOf returns a separate string, so entry may be this very object even though SetTo clears
  // its fPath first.
  return entry->SetTo(parentOf(fPath).c_str());
}

status_t BEntry::GetParent(BDirectory* dir) const {
  if (fStatus != B_OK) return fStatus;
  if (dir == nullptr) return B_BAD_VALUE;
  if (fPath == "/") return B_ENTRY_NOT_FOUND;
  return dir->SetTo(parentOf(fPath).c_str());
}

status_t BEntry::Remove() {
  struct stat st;
  status_t status = GetStat(&st);
  if (status != B_OK) return status;
  // Directories need AT_REMOVEDIR. GetStat does not follow links, so a link to a directory is
  // removed as a link.
  return posix_files::unlinkAt(AT_FDCWD, fPath.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
}

status_t BEntry::Rename(const char* path, bool clobber) {
  if (fStatus != B_OK) return fStatus;
  if (path == nullptr || path[0] == '\0') return B_BAD_VALUE;
  std::string targetPath = path[0] == '/' ? std::string(path) : joinPath(parentOf(fPath), path);
  // Built without traverse, so a link at the target name is itself the target, not what it points
  // to.
  BEntry target(targetPath.c_str());
  return MoveToPath(target, clobber);
}

status_t BEntry::MoveTo(const BDirectory* dir, const char* path, bool clobber) {
  if (fStatus != B_OK) return fStatus;
  if (dir == nullptr || dir->InitCheck() != B_OK) return B_BAD_VALUE;
  // Declared outside the branch because path may point into it until target is built.
  char name[B_FILE_NAME_LENGTH];
  if (path == nullptr) {
    GetName(name);
    path = name;
  }
  BEntry target(dir, path);
  return MoveToPath(target, clobber);
}

status_t BEntry::MoveToPath(const BEntry& target, bool clobber) {
  if (target.InitCheck() != B_OK) return target.InitCheck();
  // Without this, moving an entry onto itself without clobber would find its own name taken.
  if (target.fPath == fPath) return B_OK;
  status_t status = posix_files::rename(fPath.c_str(), target.fPath.c_str(), clobber);
  if (status == B_OK) fPath = target.fPath;
  return status;
}

status_t BEntry::set_modification_time(time_t mtime) {
  if (fStatus != B_OK) return fStatus;
  return posix_files::setModificationTime(AT_FDCWD, fPath.c_str(), mtime, AT_SYMLINK_NOFOLLOW);
}

status_t BEntry::set_permissions(mode_t permissions) {
  struct stat st;
  status_t status = GetStat(&st);
  if (status != B_OK) return status;
  // A link's own permissions mean nothing on this system and cannot be set.
  if (S_ISLNK(st.st_mode)) return B_NOT_ALLOWED;
  return posix_files::changeMode(AT_FDCWD, fPath.c_str(), permissions);
}

bool BEntry::operator==(const BEntry& other) const {
  // Two entries that are not set are equal even if their errors differ. Set ones are compared by
  // path text, so two hard links to one file are unequal.
  bool set = fStatus == B_OK;
  return set == (other.fStatus == B_OK) && (!set || fPath == other.fPath);
}

bool BEntry::operator!=(const BEntry& other) const { return !(*this == other); }
