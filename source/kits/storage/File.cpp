/*
 * Opens files for byte transfer and checks each request before it reaches the system. Each SetTo
 * translates the open mode with openFlags, lets BNode::OpenNode replace the descriptor, and passes
 * the status to Opened, which rejects directories and records the mode in fMode. IsReadable and
 * IsWritable judge access from fMode, and the four transfer methods go through CheckTransfer
 * before calling posix_files. A mode that cannot be translated closes the file that was open
 * before.
 */
#include <Directory.h>
#include <Entry.h>
#include <File.h>
#include <fcntl.h>
#include <unistd.h>

#include "internal/PosixFiles.h"

namespace {

constexpr uint32 kKnownModeBits =
    B_ACCESS_MODE_MASK | B_CREATE_FILE | B_ERASE_FILE | B_FAIL_IF_EXISTS | B_OPEN_AT_END;

// The open(2) flags for an open mode, or -1 for a mode that makes no sense.
// O_NONBLOCK keeps opening a FIFO from waiting for its other end; it is
// taken off again once the file is open (see BFile::Opened).
int openFlags(uint32 mode) {
  // For example B_READ_WRITE with B_CREATE_FILE and B_ERASE_FILE gives O_RDWR, O_CREAT and O_TRUNC
  // besides O_NONBLOCK. A bit outside the known set fails the whole mode instead of being dropped.
  if ((mode & ~kKnownModeBits) != 0) return -1;
  int flags = O_NONBLOCK;
  switch (mode & B_ACCESS_MODE_MASK) {
    case B_READ_ONLY:
      // Emptying a file needs the right to write it.
      if (mode & B_ERASE_FILE) return -1;
      flags |= O_RDONLY;
      break;
    case B_WRITE_ONLY:
      flags |= O_WRONLY;
      break;
    case B_READ_WRITE:
      flags |= O_RDWR;
      break;
    default:
      return -1;
  }
  if (mode & B_CREATE_FILE) {
    flags |= O_CREAT;
    // Only looked at together with B_CREATE_FILE; without it B_FAIL_IF_EXISTS has no effect.
    if (mode & B_FAIL_IF_EXISTS) flags |= O_EXCL;
  }
  if (mode & B_ERASE_FILE) flags |= O_TRUNC;
  if (mode & B_OPEN_AT_END) flags |= O_APPEND;
  return flags;
}

}  // namespace

BFile::BFile() = default;

BFile::BFile(const char* path, uint32 openMode) { SetTo(path, openMode); }

BFile::BFile(const BEntry* entry, uint32 openMode) { SetTo(entry, openMode); }

BFile::BFile(const BDirectory* dir, const char* path, uint32 openMode) {
  SetTo(dir, path, openMode);
}

// Nothing to close here: BNode's destructor closes the descriptor.
BFile::~BFile() = default;

status_t BFile::SetTo(const char* path, uint32 openMode) { return SetTo(nullptr, path, openMode); }

status_t BFile::SetTo(const BEntry* entry, uint32 openMode) {
  int flags = openFlags(openMode);
  if (flags < 0) return UnsetWithError(B_BAD_VALUE);
  // OpenNode runs before Opened is entered, so on success the old file is closed and the new
  // descriptor is in place by then.
  return Opened(OpenNode(entry, flags), openMode);
}

status_t BFile::SetTo(const BDirectory* dir, const char* path, uint32 openMode) {
  int flags = openFlags(openMode);
  if (flags < 0) return UnsetWithError(B_BAD_VALUE);
  return Opened(OpenNode(dir, path, flags), openMode);
}

// A failed status can be returned as it is, because OpenNode has already unset the object. Later
// failures must go through UnsetWithError, which closes the new descriptor.
status_t BFile::Opened(status_t status, uint32 openMode) {
  if (status != B_OK) return status;
  struct stat st;
  status = GetStat(&st);
  // The system lets a directory be opened for reading, so the type has to be checked afterwards.
  if (status == B_OK && S_ISDIR(st.st_mode)) status = B_IS_A_DIRECTORY;
  // Reads and writes of a pipe or device wait as they would anywhere else.
  if (status == B_OK && !S_ISREG(st.st_mode))
    status = posix_files::setDescriptorBlocking(Descriptor());
  if (status != B_OK) return UnsetWithError(status);
  // Must come last: Unset, which OpenNode calls while replacing the file, sets fMode to 0.
  fMode = openMode;
  return B_OK;
}

void BFile::Unset() {
  BNode::Unset();
  fMode = 0;
}

// fMode has meaning only while the file is open, so InitCheck is part of the answer.
bool BFile::IsReadable() const {
  uint32 access = fMode & B_ACCESS_MODE_MASK;
  return InitCheck() == B_OK && (access == B_READ_ONLY || access == B_READ_WRITE);
}

bool BFile::IsWritable() const {
  uint32 access = fMode & B_ACCESS_MODE_MASK;
  return InitCheck() == B_OK && (access == B_WRITE_ONLY || access == B_READ_WRITE);
}

status_t BFile::CheckTransfer(bool write, const void* buffer, size_t size) const {
  if (InitCheck() != B_OK) return InitCheck();
  if (!(write ? IsWritable() : IsReadable())) return B_NOT_ALLOWED;
  // A null buffer is accepted for a transfer of zero bytes.
  if (buffer == nullptr && size > 0) return B_BAD_VALUE;
  return B_OK;
}

ssize_t BFile::Read(void* buffer, size_t size) {
  status_t status = CheckTransfer(false, buffer, size);
  if (status != B_OK) return status;
  return posix_files::readFully(Descriptor(), buffer, size, posix_files::kCurrentPosition);
}

ssize_t BFile::Write(const void* buffer, size_t size) {
  status_t status = CheckTransfer(true, buffer, size);
  if (status != B_OK) return status;
  return posix_files::writeFully(Descriptor(), buffer, size, posix_files::kCurrentPosition);
}

ssize_t BFile::ReadAt(off_t position, void* buffer, size_t size) {
  status_t status = CheckTransfer(false, buffer, size);
  if (status != B_OK) return status;
  // Refused before the call, since the same argument of readFully also carries the special value
  // kCurrentPosition.
  if (position < 0) return B_BAD_VALUE;
  return posix_files::readFully(Descriptor(), buffer, size, position);
}

ssize_t BFile::WriteAt(off_t position, const void* buffer, size_t size) {
  status_t status = CheckTransfer(true, buffer, size);
  if (status != B_OK) return status;
  if (position < 0) return B_BAD_VALUE;
  return posix_files::writeFully(Descriptor(), buffer, size, position);
}

off_t BFile::Seek(off_t position, uint32 seekMode) {
  if (InitCheck() != B_OK) return InitCheck();
  // Linux knows further seek modes, such as SEEK_DATA; they are refused, and the value then fits
  // the int cast below.
  if (seekMode != SEEK_SET && seekMode != SEEK_CUR && seekMode != SEEK_END) return B_BAD_VALUE;
  return posix_files::seek(Descriptor(), position, static_cast<int>(seekMode));
}

off_t BFile::Position() const {
  if (InitCheck() != B_OK) return InitCheck();
  // Seeking by 0 from the current place reports the offset without moving it.
  return posix_files::seek(Descriptor(), 0, SEEK_CUR);
}

status_t BFile::SetSize(off_t size) {
  if (InitCheck() != B_OK) return InitCheck();
  // Tested against the open mode, so a file opened for reading only gives B_NOT_ALLOWED without a
  // system call.
  if (!IsWritable()) return B_NOT_ALLOWED;
  if (size < 0) return B_BAD_VALUE;
  return posix_files::truncate(Descriptor(), size);
}
