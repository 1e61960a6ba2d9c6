/*
 * Holds one open descriptor with its status and reads and writes the attributes of the object
 * behind it. The SetTo forms all end in OpenNode, which BDirectory and BFile share with their own
 * flags; Unset is virtual, so replacing the descriptor also clears what a derived class keeps.
 * Attributes are extended attributes that carry their type code in front of the data: toSystemName
 * maps the names, readValue, encodeType and decodeType handle the stored form, and GetNextAttrName
 * walks a copy of the name list until RewindAttrs drops it.
 */
#include <Directory.h>
#include <Entry.h>
#include <Node.h>
#include <fcntl.h>
#include <linux/limits.h>

#include <algorithm>
#include <cstring>

#include "internal/PosixFiles.h"

namespace {

// Attributes live in the "user." extended-attribute namespace. Each value is
// the attribute's type code as 4 bytes, most significant first (the byte
// order of the framework's other flat records, so a file copied between
// machines keeps its meaning), followed by the attribute's bytes.
constexpr char kNamespace[] = "user.";
// Without the terminating null: 5 characters.
constexpr size_t kNamespaceLength = sizeof(kNamespace) - 1;
constexpr size_t kTypeSize = 4;

typedef char SystemName[XATTR_NAME_MAX + 1];

// The caller's array must be a full SystemName, as its size is not visible here. XATTR_NAME_MAX is
// 255 on Linux, so after the 5 characters of the prefix a name may have up to 250; copying length
// + 1 bytes brings the null along.
status_t toSystemName(const char* name, SystemName out) {
  if (name == nullptr || name[0] == '\0') return B_BAD_VALUE;
  size_t length = std::strlen(name);
  if (kNamespaceLength + length > XATTR_NAME_MAX) return B_NAME_TOO_LONG;
  std::memcpy(out, kNamespace, kNamespaceLength);
  std::memcpy(out + kNamespaceLength, name, length + 1);
  return B_OK;
}

// The first byte is shifted by 8 * (4 - 1 - 0) = 24 bits, so type 0x41424344 is stored as 41 42 43
// 44 on every machine.
void encodeType(type_code type, char* out) {
  for (size_t i = 0; i < kTypeSize; ++i)
    out[i] = static_cast<char>(type >> (8 * (kTypeSize - 1 - i)));
}

type_code decodeType(const std::string& value) {
  type_code type = 0;
  // The cast to uint8 matters where char is signed: a byte of 0x80 would otherwise widen to a
  // negative number and set all the higher bits. The value must hold at least kTypeSize bytes,
  // which readValue ensures.
  for (size_t i = 0; i < kTypeSize; ++i) type = (type << 8) | static_cast<uint8>(value[i]);
  return type;
}

// Reads a whole stored value; one too short to hold a type code was not
// written through this kit.
status_t readValue(int fd, const char* name, std::string* value) {
  SystemName systemName;
  status_t status = toSystemName(name, systemName);
  if (status == B_OK) status = posix_files::getXattr(fd, systemName, value);
  if (status == B_OK && value->size() < kTypeSize) status = B_BAD_DATA;
  return status;
}

}  // namespace

BNode::BNode() = default;

// A constructor returns no status, so InitCheck is the way to learn whether the open worked.
BNode::BNode(const char* path) { SetTo(path); }

BNode::BNode(const BEntry* entry) { SetTo(entry); }

BNode::BNode(const BDirectory* dir, const char* path) { SetTo(dir, path); }

// Derived parts are already gone here, so a class that holds more than the descriptor must release
// it in its own destructor, as BDirectory does.
BNode::~BNode() { BNode::Unset(); }

status_t BNode::InitCheck() const { return fStatus; }

// O_NONBLOCK keeps opening a FIFO from waiting for its other end; a node is
// never read through, so the flag changes nothing else.
status_t BNode::SetTo(const char* path) { return OpenNode(nullptr, path, O_RDONLY | O_NONBLOCK); }

status_t BNode::SetTo(const BEntry* entry) { return OpenNode(entry, O_RDONLY | O_NONBLOCK); }

status_t BNode::SetTo(const BDirectory* dir, const char* path) {
  return OpenNode(dir, path, O_RDONLY | O_NONBLOCK);
}

void BNode::Unset() {
  if (fFd >= 0) posix_files::closeFd(fFd);
  // Lets Unset run twice without closing twice, as happens when a BDirectory is destroyed.
  fFd = -1;
  fStatus = B_NO_INIT;
  fAttrNames.clear();
  fAttrCursor = 0;
  fAttrNamesRead = false;
}

status_t BNode::UnsetWithError(status_t error) {
  Unset();
  // Stored after Unset, which would overwrite it with B_NO_INIT.
  return fStatus = error;
}

// On failure the node is unset and keeps the error. On success derived classes must fill in their
// own fields after this call, since the virtual Unset below has just cleared them.
status_t BNode::OpenNode(const BDirectory* dir, const char* path, int flags) {
  if (path == nullptr || path[0] == '\0') return UnsetWithError(B_BAD_VALUE);
  int dirFd = AT_FDCWD;
  if (dir != nullptr) {
    if (dir->InitCheck() != B_OK) return UnsetWithError(B_BAD_VALUE);
    dirFd = static_cast<const BNode*>(dir)->fFd;
  }
  // The permissions, less the umask, matter only when flags contain O_CREAT. A negative result is
  // itself the status to report.
  int fd = posix_files::openAt(dirFd, path, flags, 0666);
  // Only now: dir may be this very node, descending into its own child.
  if (fd < 0) return UnsetWithError(fd);
  Unset();
  fFd = fd;
  return fStatus = B_OK;
}

status_t BNode::OpenNode(const BEntry* entry, int flags) {
  if (entry == nullptr) return UnsetWithError(B_BAD_VALUE);
  if (entry->InitCheck() != B_OK) return UnsetWithError(entry->InitCheck());
  char path[B_PATH_NAME_LENGTH];
  // The result needs no check: the entry is initialised, and resolveEntry keeps its path shorter
  // than B_PATH_NAME_LENGTH.
  entry->GetPath(path, sizeof(path));
  return OpenNode(nullptr, path, flags);
}

status_t BNode::GetStat(struct stat* st) const {
  if (fStatus != B_OK) return fStatus;
  if (st == nullptr) return B_BAD_VALUE;
  return posix_files::statAt(fFd, nullptr, st, 0);
}

status_t BNode::set_modification_time(time_t mtime) {
  if (fStatus != B_OK) return fStatus;
  return posix_files::setModificationTime(fFd, nullptr, mtime, 0);
}

status_t BNode::set_permissions(mode_t permissions) {
  if (fStatus != B_OK) return fStatus;
  return posix_files::changeMode(fFd, nullptr, permissions);
}

status_t BNode::GetNextAttrName(char* buffer) {
  if (fStatus != B_OK) return fStatus;
  if (buffer == nullptr) return B_BAD_VALUE;
  // The list is fetched once per walk, so attributes added later do not show up until RewindAttrs.
  // If fetching fails, the flag stays false and the next call tries again.
  if (!fAttrNamesRead) {
    status_t status = posix_files::listXattrs(fFd, &fAttrNames);
    // A file system without attributes counts as one with an empty list, so the walk simply ends.
    if (status == B_UNSUPPORTED_ATTR)
      fAttrNames.clear();
    else if (status != B_OK)
      return status;
    fAttrNamesRead = true;
    fAttrCursor = 0;
  }
  while (fAttrCursor < fAttrNames.size()) {
    const char* name = fAttrNames.data() + fAttrCursor;
    // Names lie one after another, each ended by a null. For "user.a" the length is 6, the cursor
    // moves on by 7 and the caller gets "a".
    size_t length = strnlen(name, fAttrNames.size() - fAttrCursor);
    fAttrCursor += length + 1;
    // Other namespaces (security., trusted., ...) are the system's, not ours.
    if (length <= kNamespaceLength || std::strncmp(name, kNamespace, kNamespaceLength) != 0)
      continue;
    size_t ownLength = length - kNamespaceLength;
    // Such a name would not fit the caller's buffer with its null, so the walk passes over it.
    if (ownLength >= B_ATTR_NAME_LENGTH) continue;
    std::memcpy(buffer, name + kNamespaceLength, ownLength);
    buffer[ownLength] = '\0';
    return B_OK;
  }
  return B_ENTRY_NOT_FOUND;
}

status_t BNode::RewindAttrs() {
  if (fStatus != B_OK) return fStatus;
  fAttrNames.clear();
  fAttrCursor = 0;
  fAttrNamesRead = false;
  return B_OK;
}

status_t BNode::GetAttrInfo(const char* name, attr_info* info) const {
  if (fStatus != B_OK) return fStatus;
  if (info == nullptr) return B_BAD_VALUE;
  std::string value;
  status_t status = readValue(fFd, name, &value);
  if (status != B_OK) return status;
  info->type = decodeType(value);
  // The type code is not counted: a stored value of 14 bytes reports a size of 10.
  info->size = static_cast<off_t>(value.size() - kTypeSize);
  return B_OK;
}

// The requested type is ignored; GetAttrInfo tells the stored one. With 10 bytes of data, offset 8
// and size 5, the count is min(5, 2) = 2, copied from stored byte 12. An offset at or past the end
// returns 0.
ssize_t BNode::ReadAttr(const char* name, type_code, off_t offset, void* buffer,
                        size_t size) const {
  if (fStatus != B_OK) return fStatus;
  if (offset < 0 || (buffer == nullptr && size > 0)) return B_BAD_VALUE;
  std::string value;
  status_t status = readValue(fFd, name, &value);
  if (status != B_OK) return status;
  size_t dataSize = value.size() - kTypeSize;
  if (static_cast<uint64>(offset) >= dataSize) return 0;
  size_t count = std::min(size, dataSize - static_cast<size_t>(offset));
  if (count > 0) std::memcpy(buffer, value.data() + kTypeSize + offset, count);
  return static_cast<ssize_t>(count);
}

ssize_t BNode::WriteAttr(const char* name, type_code type, off_t offset, const void* buffer,
                         size_t size) {
  if (fStatus != B_OK) return fStatus;
  if (offset < 0 || (buffer == nullptr && size > 0)) return B_BAD_VALUE;
  SystemName systemName;
  status_t status = toSystemName(name, systemName);
  if (status != B_OK) return status;
  // No file system takes a value beyond the system-wide limit; refusing it
  // here also keeps a wild offset from asking for a wild buffer.
  const size_t room = XATTR_SIZE_MAX - kTypeSize;
  // Comparing size first keeps room - size from wrapping. XATTR_SIZE_MAX is 65536 on Linux, so
  // room is 65532 and a write of 32 bytes may start at offset 65500 at most.
  if (size > room || static_cast<uint64>(offset) > room - size) return B_BAD_VALUE;

  std::string value;
  // A write at offset 0 replaces the whole value, so the old one is read only for a later offset.
  // A missing value, or one too short for a type code, starts out empty.
  if (offset > 0) {
    status = posix_files::getXattr(fFd, systemName, &value);
    if (status == B_ENTRY_NOT_FOUND || (status == B_OK && value.size() < kTypeSize))
      value.clear();
    else if (status != B_OK)
      return status;
  }
  size_t end = kTypeSize + static_cast<size_t>(offset) + size;
  // Keeps old data beyond the written range and fills a gap with zeros. With 6 bytes of data,
  // offset 4 and size 5, end is 13 and the stored value grows from 10 to 13 bytes. The type code
  // is overwritten even when only part of the data changes.
  value.resize(std::max(value.size(), end), '\0');
  encodeType(type, &value[0]);
  if (size > 0) std::memcpy(&value[kTypeSize + offset], buffer, size);

  status = posix_files::setXattr(fFd, systemName, value.data(), value.size());
  return status == B_OK ? static_cast<ssize_t>(size) : status;
}

status_t BNode::RemoveAttr(const char* name) {
  if (fStatus != B_OK) return fStatus;
  SystemName systemName;
  status_t status = toSystemName(name, systemName);
  if (status != B_OK) return status;
  // The name always carries the "user." prefix, so attributes of other namespaces cannot be
  // removed from here.
  return posix_files::removeXattr(fFd, systemName);
}
